// The test runner lives in the front end's packages; the specs here import it through this file
// so that the runner and the specs share one instance of it.
export * from "../../frontend/node_modules/@playwright/test/index.mjs";
