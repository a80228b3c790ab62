// Settings that the server writes into the index page before the application's scripts.
declare global {
  interface Window {
    ALLOW_CLUSTER_MUTATIONS?: boolean;
    ROOT_REDIRECT?: string;
    DISABLE_UPGRADE_NOTIFICATIONS?: boolean;
    MANAGED_SERVICE?: boolean;
    ENABLED_FEATURES?: string[];
    APP_NAME?: string;
    BASE_URL?: string;
    SAML_LOGIN_ASSERTION?: string;
    SAML_LOGIN_CLUSTER_ID?: string;
    SAML_LOGIN_USER?: string;
  }
}

export {};
