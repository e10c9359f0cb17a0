import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { DesktopClient, findBridge } from "./desktop/client";
import "./index.css";

// Shell presence is decided once, as the script loads: the shell injects its
// bridge before any page script runs.
const client = new DesktopClient({ bridge: findBridge() });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App client={client} />
  </StrictMode>,
);
