// The kit's built-in overrides for the thirteen languages that have no
// complete set: the texts the screens show before (or without) the
// language's pack. Anything not here comes from the pack, else English.
import type { KitOverrides } from "./en";

export type PackLanguage = "zh-TW" | "ja" | "ko" | "fr" | "de" | "es" | "pt" | "it" | "ru" | "mn" | "vi" | "id" | "tr";

function o(close: string, notifications: string, board: string, laneTabs: string, emptyLane: string, laneCount: string,
  lanes: [string, string, string, string, string]): KitOverrides {
  const [planned, running, waiting, needs_you, done] = lanes;
  return {
    common: { close, notifications },
    kanban: { board, laneTabs, emptyLane, laneCount, lanes: { planned, running, waiting, needs_you, done } },
  };
}

export const BUILT_IN_OVERRIDES: Record<PackLanguage, KitOverrides> = {
  "zh-TW": o("關閉", "通知", "看板", "泳道", "此泳道沒有項目", "{count} 項", ["計畫中", "進行中", "等待中", "需要你處理", "已完成"]),
  ja: o("閉じる", "通知", "ボード", "レーン", "このレーンには項目がありません", "{count} 件", ["予定", "実行中", "待機中", "要対応", "完了"]),
  ko: o("닫기", "알림", "보드", "레인", "이 레인에 항목이 없습니다", "{count}개 항목", ["예정", "실행 중", "대기 중", "확인 필요", "완료"]),
  fr: o("Fermer", "Notifications", "Tableau", "Colonnes", "Aucun élément dans cette colonne", "{count} éléments", ["Prévu", "En cours", "En attente", "À traiter", "Terminé"]),
  de: o("Schließen", "Benachrichtigungen", "Board", "Spalten", "Keine Einträge in dieser Spalte", "{count} Einträge", ["Geplant", "Läuft", "Wartet", "Braucht dich", "Erledigt"]),
  es: o("Cerrar", "Notificaciones", "Tablero", "Columnas", "No hay elementos en esta columna", "{count} elementos", ["Planificado", "En curso", "En espera", "Te necesita", "Hecho"]),
  pt: o("Fechar", "Notificações", "Quadro", "Colunas", "Não há itens nesta coluna", "{count} itens", ["Planeado", "Em curso", "Em espera", "Precisa de si", "Concluído"]),
  it: o("Chiudi", "Notifiche", "Bacheca", "Colonne", "Nessun elemento in questa colonna", "{count} elementi", ["Pianificato", "In corso", "In attesa", "Richiede te", "Fatto"]),
  ru: o("Закрыть", "Уведомления", "Доска", "Колонки", "В этой колонке нет элементов", "Элементов: {count}", ["Запланировано", "Выполняется", "Ожидает", "Нужны вы", "Готово"]),
  mn: o("Хаах", "Мэдэгдэл", "Самбар", "Баганууд", "Энэ баганад зүйл алга", "{count} зүйл", ["Төлөвлөсөн", "Явагдаж байна", "Хүлээгдэж байна", "Таны оролцоо хэрэгтэй", "Дууссан"]),
  vi: o("Đóng", "Thông báo", "Bảng", "Cột", "Cột này chưa có mục nào", "{count} mục", ["Đã lên kế hoạch", "Đang chạy", "Đang chờ", "Cần bạn", "Hoàn tất"]),
  id: o("Tutup", "Notifikasi", "Papan", "Lajur", "Tidak ada item di lajur ini", "{count} item", ["Direncanakan", "Berjalan", "Menunggu", "Butuh Anda", "Selesai"]),
  tr: o("Kapat", "Bildirimler", "Pano", "Sütunlar", "Bu sütunda öğe yok", "{count} öğe", ["Planlandı", "Çalışıyor", "Bekliyor", "Sizi bekliyor", "Tamamlandı"]),
};
