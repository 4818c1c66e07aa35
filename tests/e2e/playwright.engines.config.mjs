// The real-engine test alone (real_engines.e2e.mjs), as a CTest case of its own: it needs the
// engines of scripts/build_engines.sh and the models of tests/fixtures/engines/make_models.py.
import base from "./playwright.config.mjs";

export default { ...base, testMatch: /real_engines\.e2e\.mjs$/, timeout: 480_000 };
