// Writes url_cases.json beside this script: each input with the result of
// Node's built-in URL (the browser's reading of it). The shell's parser is
// tested against this table. Regenerate with: node gen_url_cases.mjs
// Keep inputs away from code points added to Unicode recently: IDNA tables
// of different ages disagree on them.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const inputs = [
  // schemes, slashes, white space
  'https://example.com', 'HTTPS://Example.COM/', 'http:example.com/x', 'http:/\\/example.com', 'http:\\\\a\\b\\c',
  '  https://example.com/a  ', '\u0000\u001fhttps://example.com\u0001 ', 'ht\ttp://exa\nmple.com/p\rq',
  'https://', 'https:///x', 'http://?', 'example.com', '1http://a', 'mailto:x@y', 'file:///etc/passwd',
  'data:text/html,hi', 'about:blank', 'javascript:alert(1)', 'orv-quib://capture/1', 'ws://a/b', 'wss://a:443/',
  'ftp://a:21/', 'FTP://a',
  // userinfo
  'https://user@example.com/', 'https://user:pw@example.com/', 'https://:pw@example.com/', 'https://@example.com/',
  'https://a@b@c/', 'https://u:p:q@h/', 'https://us er@h/', 'https://@/', 'https://u@/', 'https://h/p@q',
  // ports
  'http://127.0.0.1:00080/', 'http://a:80', 'https://a:443', 'https://a:80', 'http://a:', 'http://a:65535/',
  'http://a:65536/', 'http://a:0/', 'http://a:8a/', 'http://a:-1/', 'https://a:000000000000443/', 'http://:80/',
  // IPv4 forms
  'http://0x7f.1/', 'http://2130706433/', 'http://167772161/', 'http://0251.0376.0251.0376/', 'http://0x/',
  'http://1.2.3.0x/', 'http://1.2.3.09/', 'http://4294967296/', 'http://4294967295/', 'http://1.2.3.4.5/',
  'http://127.1/', 'http://127.0.0.01/', 'http://0x7f.0.0.1/', 'http://1.2.3.4./', 'http://1.2.3.4../',
  'http://256.1.1.1/', 'http://1.256.1/', 'http://1.65536/', 'http://1.65535/', 'http://0/', 'http://00/',
  'http://08/', 'http://0X7F000001/', 'http://a.1/', 'http://1.a/', 'http://a.0x1/', 'http://0xg/',
  'http://%31%30.0.0.1/', 'http://\uff11\uff16\uff19\uff0e\uff12\uff15\uff14\uff0e\uff11\uff16\uff19\uff0e\uff12\uff15\uff14/',
  'http://1.2.3.4%2e/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[0:0:0:0:0:0:0:1]:8080/', 'http://[::ffff:192.168.0.1]/',
  'http://[::127.0.0.1]/', 'http://[::ffff:7f00:1]/', 'http://[FE80::1]/', 'http://[1:0:0:2:0:0:0:3]/',
  'http://[1:0:0:2:0:0:3:4]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1::2::3]/',
  'http://[::1%25eth0]/', 'http://[::1', 'http://[::1]x/', 'http://[:1]/', 'http://[1:]/', 'http://[::1.2.3]/',
  'http://[::1.2.3.04]/', 'http://[::ffff:1.2.3.256]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  'http://[0:0::0:0:0:1:0]/', 'http://[64:ff9b::1.2.3.4]/', 'http://[g::1]/', 'http://[12345::1]/',
  // domains
  'http://fa\u00df.de/', 'http://a%00b.com/', 'http://xn--a.com/', 'http://a\u200db.com/', 'http://-a-.com/',
  'http://ab--c.com/', 'http://a..b/', 'http://EXAMPLE.com./', 'http://b\u00fccher.example/', 'http://xn--bcher-kva.example/',
  'http://\u0645\u062b\u0627\u0644.\u0625\u062e\u062a\u0628\u0627\u0631/', 'http://a b/', 'http://a<b/', 'http://a^b/', 'http://a|b/',
  'http://a%2fb/', 'http://a%25b/', 'http://%zz/', 'http://a_b.com/', 'http://a$b.com/', 'http://\u2603.net/',
  'http://EX%41MPLE.com/', 'http://%E2%98%83.net/', 'http://%ff.com/', 'http://metadata.google.internal./',
  'http://\u00ad/', 'http://a.\u00ad/', 'http://xn--/', 'http://localhost/', 'http://LOCALHOST./',
  // paths
  'http://a/%2e%2E/x', 'http://a/b/../c', 'http://a/b/./c', 'http://a/b/..', 'http://a/b/.', 'http://a/./',
  'http://a/b/%2e', 'http://a/../../x', 'http://a/a b', 'http://a/"<>`{}^|', 'http://a/\u00e9', 'http://a/%41%zz',
  'http://a/b//c/', 'http://a\\b\\..\\c', 'http://a/hub/', 'http://a/.%2e/x', 'http://a/%2e./x', 'http://a/..%2f',
  // query and fragment
  'http://a/?q=1', 'http://a?q', 'http://a/p?q #f', "http://a/?'\"<>", 'http://a/#f g`', 'http://a/#', 'http://a/?',
  'http://a/?a#b?c#d', 'http://a/p\u00e9?\u00e9#\u00e9',
];

const rows = inputs.map((input) => {
  try {
    const u = new URL(input);
    return {
      input, ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch {
    return { input, ok: false };
  }
});
const out = join(dirname(fileURLToPath(import.meta.url)), 'url_cases.json');
writeFileSync(out, JSON.stringify(rows, null, 1) + '\n');
console.log(`${rows.length} cases written to ${out}`);
