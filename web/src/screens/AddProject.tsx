// The folder of a new project, checked by the node.

import { useState } from "react";
import { t } from "../i18n";

export function AddProject(p: { add: (path: string) => void; cancel: () => void }) {
  const [path, setPath] = useState("");
  return (
    <form
      className="mx-4 mt-3 flex items-center gap-2 rounded-md border border-slate-300 bg-white p-3 text-sm"
      data-testid="add-project"
      onSubmit={(e) => {
        e.preventDefault();
        p.add(path);
      }}
    >
      <label className="flex flex-1 items-center gap-2">
        <span className="text-slate-700">{t("app.projectFolder")}</span>
        <input
          autoFocus
          className="flex-1 rounded-md border border-slate-400 px-2 py-1"
          placeholder="/home/you/code/project"
          value={path}
          onChange={(e) => setPath(e.target.value)}
        />
      </label>
      <button type="submit" className="rounded-md bg-indigo-700 px-3 py-1 text-white">
        {t("v2.hierarchy.addProjectBtn")}
      </button>
      <button type="button" className="rounded-md border border-slate-400 px-3 py-1" onClick={p.cancel}>
        {t("settings.closeBtn")}
      </button>
    </form>
  );
}
