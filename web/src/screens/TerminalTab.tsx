// The terminal tab of the context panel: a mount point until the terminal,
// git and ports views arrive. It reads what it needs from the panel's
// environment (useContextPanelEnv).

import type { JSX } from "react";
import { t } from "../i18n";

export function TerminalTab(): JSX.Element {
  return <p className="text-sm text-slate-600">{t("app.placeholderPanel")}</p>;
}
