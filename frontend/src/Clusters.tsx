import { useEffect, useState } from 'react';

import type { Cluster } from './api';
import { listClusters, ping } from './api';

type State =
  | { kind: 'loading' }
  | { kind: 'down'; reason: string }
  | { kind: 'up'; clusters: Cluster[] };

// Polls the health check and, while it answers, the cluster list. A failure
// is shown in place of the list and retried at the next poll.
export function Clusters({ baseURL, pollMs = 3000 }: { baseURL: string | undefined; pollMs?: number }) {
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    const poll = async () => {
      try {
        await ping(baseURL);
        const clusters = await listClusters(baseURL);
        if (!stopped) setState({ kind: 'up', clusters });
      } catch (e) {
        if (!stopped) setState({ kind: 'down', reason: e instanceof Error ? e.message : String(e) });
      }
      if (!stopped) timer = window.setTimeout(poll, pollMs);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [baseURL, pollMs]);

  return (
    <section className="pavlet-clusters" data-api={state.kind}>
      <h2>Clusters</h2>
      {state.kind === 'loading' && <p>Asking the server for its clusters…</p>}
      {state.kind === 'down' && (
        <p className="pavlet-error" role="alert">
          The server's API cannot be reached, retrying every {Math.round(pollMs / 1000)} seconds: {state.reason}
        </p>
      )}
      {state.kind === 'up' && state.clusters.length === 0 && <p>No clusters are registered yet.</p>}
      {state.kind === 'up' && state.clusters.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Name</th>
              <th>Address</th>
              <th>Profile</th>
            </tr>
          </thead>
          <tbody>
            {state.clusters.map((c) => (
              <tr key={c.id} data-cluster-id={c.id}>
                <td className="pavlet-cluster-name">{c.name}</td>
                <td className="pavlet-cluster-address">
                  {c.hostname}:{c.port}
                </td>
                <td className="pavlet-cluster-profile">{c.profile}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
