import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

import { indexTemplate } from './build/index-template.ts';

// Every asset URL is relative: the server's page sets <base href="{BaseURL}dist/">, and the
// base URL is only known when the server starts, so nothing may be absolute here.
export default defineConfig({
  base: './',
  publicDir: 'public',
  plugins: [react(), indexTemplate('index-pavlet.html')],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    rolldownOptions: {
      // No HTML entry: the page is the server's template, completed by indexTemplate.
      input: 'src/main.tsx',
    },
  },
});
