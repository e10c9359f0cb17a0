// The kit's language pack for id: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Tutup", "Batal", "Konfirmasi", "Simpan", "Hapus", "Ubah", "Memuat…", "Coba lagi", "Cari", "Tidak ada data", "Lainnya", "Kembali", "Berikutnya", "Sebelumnya", "Notifikasi", "Abaikan", "Salin", "Disalin"],
  status: ["Direncanakan", "Berjalan", "Menunggu", "Butuh Anda", "Selesai", "Galat", "Jeda", "Daring", "Luring"],
  actions: ["Setujui", "Tolak", "Buka", "Jalankan", "Hentikan", "Jeda", "Lanjutkan", "Segarkan", "Ekspor"],
  patterns: [["{0} items", "{0} item"], ["Page {0} of {1}", "Halaman {0} dari {1}"]],
});
