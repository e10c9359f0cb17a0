// The ports tab's logic: the listening ports the node found, which of them
// are locked, the tunnel state per port, and the preview address of a port.

// Ports never offered for a tunnel: remote shells and databases. The node
// decides for itself; the page only spares the operator the request.
export const LOCKED_PORTS: ReadonlyMap<number, string> = new Map([
  [22, "SSH"],
  [3306, "MySQL"],
  [5432, "Postgres"],
  [6379, "Redis"],
  [27017, "MongoDB"],
]);

// Names shown beside well-known development ports.
const SERVICES: ReadonlyMap<number, string> = new Map([
  [3000, "dev server"],
  [4173, "vite preview"],
  [5173, "vite dev"],
  [8080, "http"],
  [18190, "hub"],
]);

// A tunnel as the page knows it: being opened, open with the node's id,
// being closed, or failed with the node's text.
export type TunnelState =
  | { state: "opening" }
  | { state: "open"; id: string }
  | { state: "closing"; id: string }
  | { state: "failed"; error: string; id?: string };

export interface PortEntry {
  port: number;
  service: string;
  protocol: "http" | "tcp";
  locked: boolean;
  tunnel?: TunnelState;
}

// The node's ports.discover result: ports in 1..65535, unique, ascending;
// null when it is not a list (the node found no tool to ask).
export function readPorts(v: unknown): number[] | null {
  if (!Array.isArray(v)) return null;
  const ports = v.filter((p): p is number => Number.isInteger(p) && p >= 1 && p <= 65535);
  return [...new Set(ports)].sort((a, b) => a - b);
}

// The entries shown: every discovered port, plus ports with a tunnel that
// stopped listening meanwhile (so an open tunnel can still be closed).
export function portEntries(ports: number[], tunnels: ReadonlyMap<number, TunnelState>): PortEntry[] {
  const all = [...new Set([...ports, ...tunnels.keys()])].sort((a, b) => a - b);
  return all.map((port) => {
    const locked = LOCKED_PORTS.has(port);
    return {
      port,
      service: LOCKED_PORTS.get(port) ?? SERVICES.get(port) ?? "",
      protocol: locked ? "tcp" : "http",
      locked,
      tunnel: tunnels.get(port),
    };
  });
}

// The address the preview shows for a port on this machine.
export function previewUrl(port: number): string {
  return `http://127.0.0.1:${port}`;
}

// The tunnel after tunnel.open answered.
export function afterOpen(o: { live: boolean; result?: { id?: unknown }; error?: string }): TunnelState {
  if (o.error !== undefined) return { state: "failed", error: o.error };
  if (!o.live) return { state: "failed", error: "node unreachable" };
  const id = o.result?.id;
  return typeof id === "string" && id !== "" ? { state: "open", id } : { state: "failed", error: "tunnel.open: no tunnel id" };
}

// The tunnel after tunnel.close answered: gone when the node closed it or
// no longer knows it (it had ended by itself); else still open, with the
// error.
export function afterClose(id: string, o: { live: boolean; error?: string }): TunnelState | null {
  if (o.error === undefined && o.live) return null;
  if (o.error !== undefined && /unknown tunnel/.test(o.error)) return null;
  return { state: "failed", error: o.error ?? "node unreachable", id };
}
