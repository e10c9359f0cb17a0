// Runs one of the shell's JavaScript for Automation scripts under Node.js
// with a recording stand-in for the two bridges the scripts use: the
// "System Events" application and the CoreGraphics functions reached
// through ObjC.import. Usage:
//   node jxa_harness.js <script file> <scenario JSON> [argument ...]
// The scenario describes what System Events shows (processes, windows,
// elements; a field whose value is {"throws": true} fails when read). Prints
// one JSON line: {"result": <what run returned>, "calls": [...]}.
"use strict";
const fs = require("fs");
const vm = require("vm");

const [scriptFile, scenarioText, ...argv] = process.argv.slice(2);
const script = fs.readFileSync(scriptFile, "utf8");
const scenario = JSON.parse(scenarioText);
const calls = [];

// A property read the way JXA exposes it: a function call that may fail.
function prop(value) {
  return () => {
    if (value && typeof value === "object" && value.throws) throw new Error("read failed");
    return value;
  };
}

function element(e) {
  return {
    role: prop(e.role), title: prop(e.title), description: prop(e.description), name: prop(e.name),
    position: prop(e.position), size: prop(e.size),
  };
}

function windowOf(w) {
  return {
    name: prop(w.name), position: prop(w.position), size: prop(w.size),
    uiElements: () => {
      if (w.elementsThrow) throw new Error("elements failed");
      return (w.elements || []).map(element);
    },
  };
}

function processOf(p) {
  return { name: prop(p.name), bundleIdentifier: prop(p.bundleIdentifier), windows: () => (p.windows || []).map(windowOf) };
}

const systemEvents = {
  applicationProcesses: {
    whose: (filter) => () => {
      calls.push(["whose", filter]);
      return (scenario.processes || []).filter((p) => p.frontmost === filter.frontmost).map(processOf);
    },
  },
  keystroke: (text, opts) => calls.push(opts === undefined ? ["keystroke", text] : ["keystroke", text, opts]),
  keyCode: (code, opts) => calls.push(["keyCode", code, opts]),
};

const cg = {
  kCGEventLeftMouseDown: "leftDown", kCGEventLeftMouseUp: "leftUp",
  kCGEventRightMouseDown: "rightDown", kCGEventRightMouseUp: "rightUp",
  kCGEventMouseMoved: "moved", kCGMouseButtonLeft: "buttonLeft", kCGMouseButtonRight: "buttonRight",
  kCGMouseEventClickState: "clickState", kCGHIDEventTap: "hidTap", kCGScrollEventUnitPixel: "pixel",
  CGPointMake: (x, y) => ({ x, y }),
  CGEventCreateMouseEvent: (source, type, point, button) => ({ kind: "mouse", source, type, point, button, fields: {} }),
  CGEventCreateScrollWheelEvent: (source, units, wheels, delta) => ({ kind: "scroll", source, units, wheels, delta }),
  CGEventSetIntegerValueField: (event, field, value) => { event.fields[field] = value; },
  CGEventPost: (tap, event) => calls.push(["post", tap, JSON.parse(JSON.stringify(event))]),
};

const context = vm.createContext({
  Application: (name) => {
    if (name !== "System Events") throw new Error("unexpected application " + name);
    return systemEvents;
  },
  ObjC: { import: (framework) => calls.push(["import", framework]) },
  $: cg,
  JSON,
});
vm.runInContext(script, context, { filename: scriptFile });
const result = context.run(argv);
process.stdout.write(JSON.stringify({ result, calls }) + "\n");
