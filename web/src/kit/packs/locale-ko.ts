// The kit's language pack for ko: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["닫기", "취소", "확인", "저장", "삭제", "편집", "불러오는 중…", "다시 시도", "검색", "데이터 없음", "더 보기", "뒤로", "다음", "이전", "알림", "무시", "복사", "복사됨"],
  status: ["예정", "실행 중", "대기 중", "확인 필요", "완료", "오류", "쿨다운", "온라인", "오프라인"],
  actions: ["승인", "거부", "열기", "실행", "중지", "일시 정지", "재개", "새로 고침", "내보내기"],
  patterns: [["{0} items", "{0}개 항목"], ["Page {0} of {1}", "{1}쪽 중 {0}쪽"]],
});
