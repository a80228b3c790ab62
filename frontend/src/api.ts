// The server's JSON API, as the console uses it: the health check and the
// list of registered clusters. Paths are relative to BASE_URL, not to the
// page: the page's base element points into dist/.

export type Monitoring = {
  isLocal: boolean;
  reuseCredentials: boolean;
  monitoringDatabaseName: string;
  monitoringClusterName: string | null;
  port: number | null;
  hostname: string | null;
  username: string | null;
  password: string | null;
};

export type Cluster = {
  id: string;
  name: string;
  description: string;
  hostname: string;
  port: number;
  profile: string;
  websocket: boolean;
  websocketSSL: boolean;
  kerberosAutoLogin: boolean;
  monitoring: Monitoring | null;
  samlEnabled: boolean;
};

// How long one request may take before the API counts as unreachable.
const requestTimeoutMs = 10000;

export function apiURL(baseURL: string | undefined, route: string): string {
  const base = !baseURL ? '/' : baseURL.endsWith('/') ? baseURL : `${baseURL}/`;
  return `${base}api/${route}`;
}

// The error says what went wrong in words a user can act on; the server's
// error replies are plain text and are shown as they are.
async function getJSON(url: string): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(url, { cache: 'no-store', signal: AbortSignal.timeout(requestTimeoutMs) });
  } catch (e) {
    throw new Error(`no answer from ${url} (${e instanceof Error ? e.message : String(e)})`);
  }
  if (!res.ok) {
    const text = (await res.text().catch(() => '')).trim();
    throw new Error(`${url} answered ${res.status}${text ? `: ${text}` : ''}`);
  }
  try {
    return await res.json();
  } catch {
    throw new Error(`${url} did not answer with JSON`);
  }
}

export async function ping(baseURL: string | undefined): Promise<void> {
  const body = await getJSON(apiURL(baseURL, 'ping'));
  if ((body as { success?: unknown })?.success !== true) throw new Error('the health check did not succeed');
}

export async function listClusters(baseURL: string | undefined): Promise<Cluster[]> {
  const body = await getJSON(apiURL(baseURL, 'clusters'));
  const clusters = (body as { clusters?: unknown })?.clusters;
  if (!Array.isArray(clusters)) throw new Error('the cluster list came back malformed');
  return clusters as Cluster[];
}
