import { defineConfig, type Plugin } from "vite";
import { copyFileSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";

// The voice detector's worklet and model, and ONNX Runtime's WebAssembly engine, served from /vad/.
function vadAssets(): Plugin {
  let outDir = "dist";
  let root = ".";
  return {
    name: "quorlen-vad-assets",
    apply: "build",
    configResolved(config) {
      outDir = config.build.outDir;
      root = config.root;
    },
    closeBundle() {
      const vad = join(root, "node_modules", "@ricky0123", "vad-web");
      const ort = join(root, "node_modules", "onnxruntime-web");
      const target = resolve(root, outDir, "vad");
      mkdirSync(target, { recursive: true });
      for (const f of ["vad.worklet.bundle.min.js", "silero_vad_legacy.onnx"]) copyFileSync(join(vad, "dist", f), join(target, f));
      for (const f of ["ort-wasm-simd-threaded.wasm", "ort-wasm-simd-threaded.mjs"]) copyFileSync(join(ort, "dist", f), join(target, f));
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [vadAssets()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: { target: "es2022", chunkSizeWarningLimit: 2000, sourcemap: false },
  // Component tests ask for a simulated page in their first line; the rest run in plain Node. The
  // suite runs beside the native tests and the browsers of the end-to-end ones: a test's own time
  // limit allows for a crowded machine (a test that waits on nothing still fails, only later).
  test: { environment: "node", include: ["test/**/*.test.ts", "test/**/*.test.tsx"], testTimeout: 20_000 },
} as Parameters<typeof defineConfig>[0]);
