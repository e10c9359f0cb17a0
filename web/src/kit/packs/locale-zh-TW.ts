// The kit's language pack for zh-TW: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["關閉", "取消", "確認", "儲存", "刪除", "編輯", "載入中…", "重試", "搜尋", "沒有資料", "更多", "返回", "下一步", "上一步", "通知", "忽略", "複製", "已複製"],
  status: ["計畫中", "執行中", "等待中", "需要你處理", "已完成", "錯誤", "冷卻中", "上線", "離線"],
  actions: ["核准", "拒絕", "開啟", "執行", "停止", "暫停", "繼續", "重新整理", "匯出"],
  patterns: [["{0} items", "{0} 項"], ["Page {0} of {1}", "第 {0} 頁，共 {1} 頁"]],
});
