// The tunnels tab's list: the ports something listens on (as the node
// finds them, or a built-in list without a node), the high-risk ports no
// tunnel may reach, and the tunnels opened here by their node id.

export interface PortRow {
  port: number;
  service: string;
  protocol: "http" | "tcp";
  locked: boolean;
}

export interface OpenTunnel {
  id: string; // the node's tunnel id; "" for one made without a node
  url: string;
}

// SSH and the databases: the node refuses tunnels to them, and the tab
// offers none.
export const LOCKED_PORTS: ReadonlyMap<number, string> = new Map([
  [22, "SSH"],
  [3306, "MySQL"],
  [5432, "Postgres"],
  [6379, "Redis"],
  [27017, "MongoDB"],
]);

const KNOWN: ReadonlyMap<number, string> = new Map([
  [4173, "Vite preview"],
  [5173, "Vite dev server"],
  [18190, "Hub listener"],
  [3000, "Dev server"],
  [8080, "HTTP"],
]);

export const DEMO_PORTS: readonly number[] = [4173, 5173, 18190];

export function tunnelUrl(port: number): string {
  return `http://127.0.0.1:${port}`;
}

// The rows for the listed ports, ascending, followed by the locked ports
// that were not listed; a listed locked port keeps its place.
export function portRows(listed: readonly number[]): PortRow[] {
  const seen = new Set<number>();
  const rows: PortRow[] = [];
  for (const port of [...listed].sort((a, b) => a - b)) {
    if (!Number.isInteger(port) || port < 1 || port > 65535 || seen.has(port)) continue;
    seen.add(port);
    const locked = LOCKED_PORTS.get(port);
    rows.push(
      locked
        ? { port, service: locked, protocol: "tcp", locked: true }
        : { port, service: KNOWN.get(port) ?? "", protocol: KNOWN.has(port) ? "http" : "tcp", locked: false },
    );
  }
  for (const [port, service] of LOCKED_PORTS) if (!seen.has(port)) rows.push({ port, service, protocol: "tcp", locked: true });
  return rows;
}

// The node's ports.discover result: the ports as a list (bad entries are
// dropped by portRows), or null when the node had no tool to list them or
// answered with something that is not a list.
export function readPorts(v: unknown): number[] | null {
  return Array.isArray(v) ? v.filter((p): p is number => typeof p === "number") : null;
}

// The tunnel tunnel.open answered with, for the port it was asked for; null
// when the answer carries no tunnel id (nothing could be closed by it).
export function openedTunnel(port: number, result: unknown): OpenTunnel | null {
  const id = result !== null && typeof result === "object" ? (result as { id?: unknown }).id : undefined;
  return typeof id === "string" && id !== "" ? { id, url: tunnelUrl(port) } : null;
}

// A refusal of tunnel.close that means the tunnel no longer exists (it
// ended with its connection, or was never attached in time).
export function tunnelGone(error: string): boolean {
  return /unknown tunnel/i.test(error);
}
