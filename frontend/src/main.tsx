import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import { readSettings } from './settings';

const root = document.getElementById('react-root');
if (!root) throw new Error('the page has no element with the id react-root');

createRoot(root).render(
  <StrictMode>
    <App settings={readSettings(window)} baseURL={window.BASE_URL} />
  </StrictMode>,
);
