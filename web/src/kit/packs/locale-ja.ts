// The kit's language pack for ja: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["閉じる", "キャンセル", "確認", "保存", "削除", "編集", "読み込み中…", "再試行", "検索", "データがありません", "もっと見る", "戻る", "次へ", "前へ", "通知", "閉じる", "コピー", "コピーしました"],
  status: ["予定", "実行中", "待機中", "要対応", "完了", "エラー", "クールダウン", "オンライン", "オフライン"],
  actions: ["承認", "却下", "開く", "実行", "停止", "一時停止", "再開", "更新", "エクスポート"],
  patterns: [["{0} items", "{0} 件"], ["Page {0} of {1}", "{1} ページ中 {0} ページ"]],
});
