// The kit's language pack for it: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Chiudi", "Annulla", "Conferma", "Salva", "Elimina", "Modifica", "Caricamento…", "Riprova", "Cerca", "Nessun dato", "Altro", "Indietro", "Avanti", "Precedente", "Notifiche", "Ignora", "Copia", "Copiato"],
  status: ["Pianificato", "In corso", "In attesa", "Richiede te", "Fatto", "Errore", "Raffreddamento", "Online", "Offline"],
  actions: ["Approva", "Rifiuta", "Apri", "Esegui", "Ferma", "Metti in pausa", "Riprendi", "Aggiorna", "Esporta"],
  patterns: [["{0} items", "{0} elementi"], ["Page {0} of {1}", "Pagina {0} di {1}"]],
});
