// The kit's language pack for es: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Cerrar", "Cancelar", "Confirmar", "Guardar", "Eliminar", "Editar", "Cargando…", "Reintentar", "Buscar", "Sin datos", "Más", "Atrás", "Siguiente", "Anterior", "Notificaciones", "Descartar", "Copiar", "Copiado"],
  status: ["Planificado", "En curso", "En espera", "Te necesita", "Hecho", "Error", "Enfriamiento", "En línea", "Sin conexión"],
  actions: ["Aprobar", "Rechazar", "Abrir", "Ejecutar", "Detener", "Pausar", "Reanudar", "Actualizar", "Exportar"],
  patterns: [["{0} items", "{0} elementos"], ["Page {0} of {1}", "Página {0} de {1}"]],
});
