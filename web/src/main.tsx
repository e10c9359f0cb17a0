import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { DesktopClient, findBridge } from "./desktop/client";
import { applyTitle, setLanguage } from "./i18n";
import { applyLanguage, applyTheme, initialLanguage, initialTheme, pageStorage } from "./i18n/languages";
import "./index.css";

// Shell presence is decided once, as the script loads: the shell injects its
// bridge before any page script runs.
const client = new DesktopClient({ bridge: findBridge() });

// The language and theme are in place before the first paint.
const store = pageStorage();
const language = initialLanguage(window.location, store);
setLanguage(language);
applyLanguage(language, document, store);
applyTitle(document);
applyTheme(initialTheme(window.location, store), document, store);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App client={client} />
  </StrictMode>,
);
