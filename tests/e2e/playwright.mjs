// The test runner lives in the front end's packages; the test files here import it through this
// file so that the runner and the tests share one instance of it.
export * from "../../frontend/node_modules/@playwright/test/index.mjs";
