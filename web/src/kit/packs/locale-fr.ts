// The kit's language pack for fr: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Fermer", "Annuler", "Confirmer", "Enregistrer", "Supprimer", "Modifier", "Chargement…", "Réessayer", "Rechercher", "Aucune donnée", "Plus", "Retour", "Suivant", "Précédent", "Notifications", "Ignorer", "Copier", "Copié"],
  status: ["Prévu", "En cours", "En attente", "À traiter", "Terminé", "Erreur", "Pause forcée", "En ligne", "Hors ligne"],
  actions: ["Approuver", "Refuser", "Ouvrir", "Exécuter", "Arrêter", "Suspendre", "Reprendre", "Actualiser", "Exporter"],
  patterns: [["{0} items", "{0} éléments"], ["Page {0} of {1}", "Page {0} sur {1}"]],
});
