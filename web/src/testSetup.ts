// Shared by every test file: on a busy machine a render of the whole
// workbench in jsdom can take over a second, so the waits of the testing
// library (findBy…, waitFor) get more than their default of one second.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 10_000 });
