// The kit's language pack for vi: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Đóng", "Hủy", "Xác nhận", "Lưu", "Xóa", "Sửa", "Đang tải…", "Thử lại", "Tìm kiếm", "Không có dữ liệu", "Thêm", "Quay lại", "Tiếp", "Trước", "Thông báo", "Bỏ qua", "Sao chép", "Đã sao chép"],
  status: ["Đã lên kế hoạch", "Đang chạy", "Đang chờ", "Cần bạn", "Hoàn tất", "Lỗi", "Tạm nghỉ", "Trực tuyến", "Ngoại tuyến"],
  actions: ["Phê duyệt", "Từ chối", "Mở", "Chạy", "Dừng", "Tạm dừng", "Tiếp tục", "Làm mới", "Xuất"],
  patterns: [["{0} items", "{0} mục"], ["Page {0} of {1}", "Trang {0}/{1}"]],
});
