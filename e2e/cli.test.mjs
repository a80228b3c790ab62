// The command line, configuration, log file and state file, end to end
// against the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sandbox, logMessages, LOG_LINE } from './lib.mjs';

const NO_STATE = 'Failed to locate state file, cluster info will not be persisted.';

test('version prints two lines and appends them to an open log file', (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const r = s.run(['version']);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^Version: 3\.2\.1\nCommit: [0-9a-f]{40}\n$/);
  assert.deepEqual(logMessages(r.stderr), [NO_STATE]);
  for (const line of r.stderr.trim().split('\n')) assert.match(line, LOG_LINE);

  const logged = s.run(['version', '--log', 'sub/../pavlet-own.log']);
  assert.equal(logged.code, 0, logged.stderr);
  const log = s.read('pavlet-own.log');
  assert.ok(log.endsWith(logged.stdout), log);
  assert.deepEqual(logMessages(log), ['Log Opened', NO_STATE]);
  assert.equal(fs.statSync(path.join(s.dir, 'pavlet-own.log')).mode & 0o777, 0o644);
});

test('env prints the one-row table', (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const none = s.run(['env']);
  assert.equal(none.code, 0, none.stderr);
  assert.equal(none.stdout, '+--------------------+--+\n| zorbelPavletConfig |  |\n+--------------------+--+\n');

  const conf = s.file('zorbel-pavlet.hcl', 'port = 9000\n');
  const found = s.run(['env']);
  const border = `+${'-'.repeat(20)}+${'-'.repeat(conf.length + 2)}+\n`;
  assert.equal(found.stdout, `${border}| zorbelPavletConfig | ${conf} |\n${border}`);
});

test('command-line errors print their exact message and exit 1 before anything runs', (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  fs.mkdirSync(path.join(s.dir, 'adir'));
  const cases = [
    [['version', 'extra', '--log', 'never.log'], 'unknown command "extra" for "zorbel-pavlet version"\n'],
    [['--config', 'adir', '--log', 'never.log'], 'invalid argument "adir" for "-c, --config" flag: must be a path to a file\n'],
    [['--state', '.'], 'invalid argument "." for "--state" flag: must be a path to a file\n'],
    [['--state', 'none.hcl'], 'invalid argument "none.hcl" for "--state" flag: stat none.hcl: no such file or directory\n'],
    [['--log', ''], 'invalid argument "" for "--log" flag: cannot use an empty value\n'],
    [['--port', 'abc'], 'invalid argument "abc" for "--port" flag: strconv.ParseInt: parsing "abc": invalid syntax\n'],
    [['--nope'], 'unknown flag: --nope\n'],
    [['-x'], "unknown shorthand flag: 'x' in -x\n"],
    [['version', '--config'], 'flag needs an argument: --config\n'],
    [['version', '-c'], "flag needs an argument: 'c' in -c\n"],
  ];
  for (const [args, message] of cases) {
    const r = s.run(args);
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stderr, message, args.join(' '));
    assert.equal(r.stdout, '', args.join(' '));
  }
  const unknownRoot = s.run(['verson']);
  assert.equal(unknownRoot.code, 1);
  assert.match(unknownRoot.stderr, /^unknown command "verson" for "zorbel-pavlet"/);
  assert.equal(fs.existsSync(path.join(s.dir, 'never.log')), false, 'nothing may be written');
});

test('-h reads no configuration while help does', (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  s.file('zorbel-pavlet.hcl', 'disableClusterMutations = "true"\n');
  const h = s.run(['-h']);
  assert.equal(h.code, 0, h.stderr);
  assert.match(h.stdout, /Zorbel Pavlet Server is a process that proxies SQL queries/);
  assert.match(h.stdout, /--config FILE_PATH/);
  assert.doesNotMatch(h.stdout, /\benv\b/, 'env is hidden');
  const help = s.run(['help']);
  assert.equal(help.code, 1);
  assert.match(help.stderr, /could not load config file: invalid HCL/);
  assert.equal(help.stdout, '');
});

test('configuration precedence: --config, then ZORBEL_PAVLET_CONFIG, then the root path', (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const rootConf = s.file('zorbel-pavlet.hcl', '');
  const flagConf = s.file('flag.hcl', '');
  const envConf = s.file('conf/env.hcl', '');
  const envOf = (r) => r.stdout.split('\n')[1];
  assert.match(envOf(s.run(['env'])), new RegExp(rootConf));
  assert.match(envOf(s.run(['env'], { env: { ZORBEL_PAVLET_CONFIG: 'conf/../conf/env.hcl' } })), new RegExp(envConf));
  assert.match(envOf(s.run(['env', '-c', 'flag.hcl'], { env: { ZORBEL_PAVLET_CONFIG: 'missing.hcl' } })), new RegExp(flagConf));

  const missing = s.run(['env'], { env: { ZORBEL_PAVLET_CONFIG: 'missing.hcl' } });
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, new RegExp(`^Failed to locate config file: \`${s.dir}/missing.hcl\`\n`));

  // Empty names the working directory, which exists but cannot be read.
  const empty = s.run(['env'], { env: { ZORBEL_PAVLET_CONFIG: '' } });
  assert.equal(empty.code, 1);
  assert.match(empty.stderr, new RegExp(`could not read config file ${s.dir}\n`));
});

test('configuration values reach the server settings in both forms', async (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  for (const [text, want] of [
    ['  \n{"port": 9000, "host": "127.0.0.1"}', 'Listening on 127.0.0.1:9000'],
    ['PORT = 9001\nhost = "127.0.0.1"', 'Listening on 127.0.0.1:9001'],
    ['port = 0\nhost = "127.0.0.1"', 'Listening on 127.0.0.1:8080'],
  ]) {
    s.file('zorbel-pavlet.hcl', text);
    const p = s.start([], /Listening on/);
    await p.ready;
    p.child.kill('SIGINT');
    await p.exited;
    assert.ok(logMessages(p.stderr).includes(want), p.stderr);
    assert.ok(logMessages(p.stderr).includes('No log file found. Logs will not be written to disk.'), p.stderr);
  }
});

test('bad configuration and state files stop the start with their message', (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const cases = [
    [{ 'zorbel-pavlet.hcl': 'disableClusterMutations = "true"' }, [], /could not load config file: invalid HCL/],
    [{ 'zorbel-pavlet.hcl': 'port = ' }, [], /At 1:\d+: .*\n.*\n[\s\S]*could not load config file: invalid HCL/],
    [
      {
        'state/pavlet.hcl':
          'version = 1\ncluster "a" {\n  name = "A"\n  hostname = "h"\n}\ncluster "b" {\n  name = ""\n  hostname = "h"\n}\n',
      },
      [],
      /^the cluster name cannot be empty\n/,
    ],
    [{ 'zorbel-pavlet.hcl': 'logPath = "/nonexistent-dir/x/pavlet.log"' }, [],
      /^\nZorbel failed to open the pavlet log file\. Opening the log file at "\/nonexistent-dir\/x\/pavlet\.log" failed:\n\topen \/nonexistent-dir\/x\/pavlet\.log: no such file or directory\nPlease specify another log file which is writable by the user running Zorbel Pavlet, or delete the file at "\/nonexistent-dir\/x\/pavlet\.log"\.\nZorbel Pavlet does not require a log file for operation and will always output its entire log to stdout\/stderr\.\n\n/],
    [{ 'zorbel-pavlet.hcl': 'BaseURL = "pavlet/"' }, [], /baseURL must start and end with '\/'\n/],
    [{ 'zorbel-pavlet.hcl': 'BaseURL = "/pavlet"' }, [], /baseURL must start and end with '\/'\n/],
  ];
  for (const [files, args, message] of cases) {
    fs.rmSync(path.join(s.dir, 'zorbel-pavlet.hcl'), { force: true });
    fs.rmSync(path.join(s.dir, 'state'), { recursive: true, force: true });
    for (const [name, text] of Object.entries(files)) s.file(name, text);
    const r = s.run(['version', ...args]);
    assert.equal(r.code, 1, JSON.stringify(files));
    assert.equal(r.stdout, '', JSON.stringify(files));
    assert.match(r.stderr.split('\n').filter((l) => !LOG_LINE.test(l)).join('\n'), message, JSON.stringify(files));
  }
  for (const good of ['/', '/pavlet/']) {
    s.file('zorbel-pavlet.hcl', `BaseURL = "${good}"`);
    assert.equal(s.run(['version']).code, 0, good);
  }
});

test('a valid state file is loaded and not rewritten by a start', (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const text = 'version = 1\ncluster "a" {\n  name = "A"\n  hostname = "h"\n}\n';
  const p = s.file('state/pavlet.hcl', text, 0o600);
  const r = s.run(['version', '-v']);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(logMessages(r.stderr), []);
  assert.equal(fs.readFileSync(p, 'utf8'), text);
  assert.equal(fs.statSync(p).mode & 0o777, 0o600);
});
