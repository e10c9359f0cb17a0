// The kit's language pack for de: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Schließen", "Abbrechen", "Bestätigen", "Speichern", "Löschen", "Bearbeiten", "Wird geladen…", "Erneut versuchen", "Suchen", "Keine Daten", "Mehr", "Zurück", "Weiter", "Vorherige", "Benachrichtigungen", "Verwerfen", "Kopieren", "Kopiert"],
  status: ["Geplant", "Läuft", "Wartet", "Braucht dich", "Erledigt", "Fehler", "Abkühlung", "Online", "Offline"],
  actions: ["Genehmigen", "Ablehnen", "Öffnen", "Ausführen", "Stoppen", "Pausieren", "Fortsetzen", "Aktualisieren", "Exportieren"],
  patterns: [["{0} items", "{0} Einträge"], ["Page {0} of {1}", "Seite {0} von {1}"]],
});
