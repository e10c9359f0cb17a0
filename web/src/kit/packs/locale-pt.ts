// The kit's language pack for pt: loaded when the page shows that
// language. Texts are given in the order of the English groups.
import { definePack } from "../kitMessages";

export default definePack({
  common: ["Fechar", "Cancelar", "Confirmar", "Guardar", "Eliminar", "Editar", "A carregar…", "Tentar novamente", "Pesquisar", "Sem dados", "Mais", "Voltar", "Seguinte", "Anterior", "Notificações", "Dispensar", "Copiar", "Copiado"],
  status: ["Planeado", "Em curso", "Em espera", "Precisa de si", "Concluído", "Erro", "Pausa forçada", "Online", "Offline"],
  actions: ["Aprovar", "Rejeitar", "Abrir", "Executar", "Parar", "Pausar", "Retomar", "Atualizar", "Exportar"],
  patterns: [["{0} items", "{0} itens"], ["Page {0} of {1}", "Página {0} de {1}"]],
});
