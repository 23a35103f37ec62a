// The object store of the tests: s3rver on 127.0.0.1, its port written to a file once it listens,
// one line per answered request ("<method> <path> <status>") in a log, and, for a publish cut off
// half-way, the whole store killed once it has stored a given number of objects.
//   node S3Store.js S3RVER_MODULE_DIR DATA_DIR BUCKET PORT PORT_FILE LOG_FILE [EXIT_AFTER_PUTS]
'use strict';
const fs = require('fs');
const [, , moduleDir, directory, bucket, port, portFile, logFile, exitAfter] = process.argv;
const S3rver = require(moduleDir);
const log = fs.openSync(logFile, 'a');
const limit = Number(exitAfter || 0);
let stored = 0;
const store = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory,
  silent: true,
  configureBuckets: [{ name: bucket, configs: [] }],
});
store.run().then(
  address => {
    store.httpServer.on('request', (req, res) => {
      // Logged as the answer's head is written, before any of it leaves: a client that has its
      // answer finds the request in the log ('finish' may come a turn of the loop later).
      const writeHead = res.writeHead;
      res.writeHead = function (status, ...rest) {
        fs.writeSync(log, `${req.method} ${req.url} ${status}\n`);
        return writeHead.call(this, status, ...rest);
      };
      res.on('finish', () => {
        if (req.method === 'PUT' && res.statusCode === 200 && limit > 0 && ++stored >= limit)
          process.kill(process.pid, 'SIGKILL');
      });
    });
    fs.writeFileSync(portFile + '.new', String(address.port));
    fs.renameSync(portFile + '.new', portFile);
  },
  err => {
    console.error(`cannot start the store: ${err.message}`);
    process.exit(1);
  },
);
