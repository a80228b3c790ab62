// Completes the server's index template with the names of the built files.
//
// The template is not an HTML entry of Vite: it holds the server's own placeholders
// ({{.JsBaseURL}} and so on), which Vite's HTML pipeline would neither keep nor understand.
// This plugin copies it into the output as it is, except for two marker comments, which
// become the style sheet links and the module script elements of the entry chunks.
import fs from 'node:fs';
import path from 'node:path';
import type { Plugin } from 'vite';

const stylesMarker = '<!-- pavlet:styles -->';
const scriptsMarker = '<!-- pavlet:scripts -->';

function countOf(text: string, part: string): number {
  return text.split(part).length - 1;
}

export function indexTemplate(templateFile: string): Plugin {
  let root = process.cwd();
  return {
    name: 'pavlet-index-template',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    generateBundle(_options, bundle) {
      const source = path.resolve(root, templateFile);
      this.addWatchFile(source);
      const template = fs.readFileSync(source, 'utf8');
      for (const marker of [stylesMarker, scriptsMarker]) {
        if (countOf(template, marker) !== 1) {
          this.error(`${templateFile} must hold the marker ${marker} exactly once`);
        }
      }

      const scripts: string[] = [];
      const styles = new Set<string>();
      for (const item of Object.values(bundle)) {
        if (item.type !== 'chunk' || !item.isEntry) continue;
        scripts.push(item.fileName);
        for (const css of item.viteMetadata?.importedCss ?? []) styles.add(css);
      }
      if (scripts.length === 0) this.error('the build has no entry script');
      // A name with a character that needs escaping in an attribute would mean a changed
      // naming scheme, not something to quote silently.
      for (const name of [...scripts, ...styles]) {
        if (!/^[A-Za-z0-9._\/-]+$/.test(name)) this.error(`unexpected output file name ${name}`);
      }

      const indent = (marker: string) => {
        const line = template.split('\n').find((l) => l.includes(marker)) ?? '';
        return line.slice(0, line.indexOf(marker));
      };
      const links = [...styles]
        .sort()
        .map((name) => `<link rel="stylesheet" href="${name}">`)
        .join(`\n${indent(stylesMarker)}`);
      const tags = scripts
        .sort()
        .map((name) => `<script type="module" src="${name}"></script>`)
        .join(`\n${indent(scriptsMarker)}`);

      this.emitFile({
        type: 'asset',
        fileName: path.basename(templateFile),
        source: template.replace(stylesMarker, links).replace(scriptsMarker, tags),
      });
    },
  };
}
