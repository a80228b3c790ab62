import { Clusters } from './Clusters';
import type { Setting } from './settings';
import { showValue } from './settings';
import './app.css';

export function App({ settings, baseURL }: { settings: Setting[]; baseURL: string | undefined }) {
  return (
    <main className="pavlet-app" data-ready="true">
      <h1>Zorbel Pavlet</h1>
      <Clusters baseURL={baseURL} />
      <h2>Settings</h2>
      <p>The console is loading its views. These are the settings this server handed over:</p>
      <dl className="pavlet-settings">
        {settings.map(({ name, value }) => (
          <div key={name}>
            <dt>{name}</dt>
            <dd id={`setting-${name}`}>{showValue(value)}</dd>
          </div>
        ))}
      </dl>
    </main>
  );
}
