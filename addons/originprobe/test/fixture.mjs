// A Unix-socket server and client chains made with child processes, shared
// by the addon's tests, its signed-host script and the benchmark.
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

export function tempDir(prefix = 'originprobe-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A listening server; `accept()` gives the next connection with the pid its
// client announced.
export async function startServer(dir) {
  const socketPath = path.join(dir, `peer-${process.pid}-${Math.random().toString(36).slice(2)}.sock`);
  const waiting = [];
  const ready = [];
  const server = net.createServer((conn) => {
    let text = '';
    conn.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        const entry = { conn, clientPid: Number(text.trim()) };
        if (waiting.length) waiting.shift()(entry);
        else ready.push(entry);
      }
    });
    conn.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(socketPath, resolve));
  return {
    socketPath,
    accept: () => (ready.length ? Promise.resolve(ready.shift()) : new Promise((resolve) => waiting.push(resolve))),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// `sh -c 'client SOCKET; :'`: the trailing command keeps any sh from
// exec'ing the client, so the shell stays its parent. `wrap` can nest the
// command further (another shell, a recursive script). `client` may be an
// argument list, the socket's path its last argument.
export async function connectThroughShell(server, client, wrap = (command) => command) {
  const command = [client].flat().map((word) => `'${word}'`).join(' ');
  const shell = spawn('/bin/sh', ['-c', wrap(`${command} '${server.socketPath}'; :`)], { stdio: 'ignore' });
  const exited = new Promise((resolve) => shell.on('exit', resolve));
  const { conn, clientPid } = await Promise.race([
    server.accept(),
    exited.then((status) => Promise.reject(new Error(`the client chain exited (${status}) before connecting`))),
  ]);
  return {
    fd: conn._handle.fd,
    clientPid,
    shell,
    exited,
    end: async () => {
      conn.destroy();
      await exited;
    },
  };
}
