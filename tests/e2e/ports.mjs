// Ports a walk hands the program. A port that was free a moment ago in the system's ephemeral
// range (/proc/sys/net/ipv4/ip_local_port_range) can be taken meanwhile by any connection's local
// end, so a port the program is to bind comes from outside that range, and the program's own
// report that it is in use sends the walk on to another.
import { readFileSync } from "node:fs";
import { createServer } from "node:net";

// Below this lie the ports services are known by.
const LOWEST = 10000;

// The system's ephemeral range, inclusive, as the kernel reads it now.
export function ephemeralPortRange() {
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (Number.isInteger(low) && Number.isInteger(high) && low <= high && high <= 65535) return [low, high];
  } catch {
    // Linux's default below.
  }
  return [32768, 60999];
}

const bindable = (port) => new Promise((resolve) => {
  const server = createServer();
  server.once("error", () => resolve(false));
  server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
});

// A loopback port outside the ephemeral range that nothing had bound when it was chosen.
export async function portOutsideEphemeral() {
  const [low, high] = ephemeralPortRange();
  const spans = [];
  if (low > LOWEST) spans.push([LOWEST, low - 1]);
  if (high < 65535) spans.push([Math.max(high + 1, LOWEST), 65535]);
  const total = spans.reduce((n, [a, b]) => n + b - a + 1, 0);
  if (total === 0) throw new Error("the ephemeral port range leaves no port for a test to choose");
  for (let i = 0; i < 200; i++) {
    let n = Math.floor(Math.random() * total);
    let port = 0;
    for (const [a, b] of spans) {
      if (n <= b - a) {
        port = a + n;
        break;
      }
      n -= b - a + 1;
    }
    if (await bindable(port)) return port;
  }
  throw new Error("no free loopback port outside the ephemeral range");
}

// The error `use` throws when the program reports the port it was given in use.
export function portInUse(port, detail = "") {
  return Object.assign(new Error(`port ${port} is in use${detail ? `: ${detail}` : ""}`), { code: "EADDRINUSE" });
}

// Hands `use` ports outside the ephemeral range until it does not throw portInUse (another test
// chose the same port at the same moment); answers what `use` answered.
export async function onPortOutsideEphemeral(use, tries = 20) {
  for (let i = 1; ; i++) {
    const port = await portOutsideEphemeral();
    try {
      return await use(port);
    } catch (e) {
      if (e?.code !== "EADDRINUSE" || i >= tries) throw e;
    }
  }
}
