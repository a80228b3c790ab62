// The server's settings as the page handed them over, read once at start.

export type Setting = { name: string; value: unknown };

const names = [
  'BASE_URL',
  'ALLOW_CLUSTER_MUTATIONS',
  'ROOT_REDIRECT',
  'DISABLE_UPGRADE_NOTIFICATIONS',
  'MANAGED_SERVICE',
  'ENABLED_FEATURES',
  'APP_NAME',
  'SAML_LOGIN_ASSERTION',
  'SAML_LOGIN_CLUSTER_ID',
  'SAML_LOGIN_USER',
] as const;

// The sign-on values appear only on the page that ends a sign-on, so a missing one is
// left out rather than shown as undefined.
const optional = new Set<string>(['SAML_LOGIN_ASSERTION', 'SAML_LOGIN_CLUSTER_ID', 'SAML_LOGIN_USER']);

export function readSettings(w: Window): Setting[] {
  return names
    .filter((name) => !optional.has(name) || w[name] !== undefined)
    .map((name) => ({ name, value: w[name] }));
}

// JSON shows strings with their quotes and escapes, so an empty or odd value stays visible.
export function showValue(value: unknown): string {
  return value === undefined ? 'undefined' : JSON.stringify(value);
}
