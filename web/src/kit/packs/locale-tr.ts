// The kit's language pack for tr: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Kapat", "İptal", "Onayla", "Kaydet", "Sil", "Düzenle", "Yükleniyor…", "Yeniden dene", "Ara", "Veri yok", "Daha fazla", "Geri", "İleri", "Önceki", "Bildirimler", "Yok say", "Kopyala", "Kopyalandı"],
  status: ["Planlandı", "Çalışıyor", "Bekliyor", "Sizi bekliyor", "Tamamlandı", "Hata", "Bekleme süresi", "Çevrimiçi", "Çevrimdışı"],
  actions: ["Onayla", "Reddet", "Aç", "Çalıştır", "Durdur", "Duraklat", "Sürdür", "Yenile", "Dışa aktar"],
  patterns: [["{0} items", "{0} öğe"], ["Page {0} of {1}", "Sayfa {0}/{1}"]],
});
