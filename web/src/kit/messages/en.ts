// The kit's own texts in English: the base every other language is merged
// over. "{name}" marks a value the kit fills in.
const en = {
  common: {
    close: "Close", cancel: "Cancel", confirm: "Confirm", save: "Save", delete: "Delete", edit: "Edit",
    loading: "Loading…", retry: "Retry", search: "Search", noData: "No data", more: "More", back: "Back",
    next: "Next", previous: "Previous", notifications: "Notifications", dismiss: "Dismiss", copy: "Copy", copied: "Copied",
  },
  forms: {
    required: "This field is required", invalidEmail: "Enter a valid email address", minLength: "At least {min} characters",
    maxLength: "At most {max} characters", invalidUrl: "Enter a valid URL", submit: "Submit", reset: "Reset",
    optional: "Optional", selectPlaceholder: "Select…",
  },
  datePicker: {
    today: "Today", clear: "Clear", previousMonth: "Previous month", nextMonth: "Next month", selectDate: "Select a date",
    selectTime: "Select a time",
  },
  table: {
    noRows: "No rows", rowsPerPage: "Rows per page", page: "Page {page} of {pages}", sortAscending: "Sort ascending",
    sortDescending: "Sort descending", filter: "Filter", columns: "Columns",
  },
  auth: {
    signIn: "Sign in", signOut: "Sign out", signUp: "Sign up", email: "Email", password: "Password",
    forgotPassword: "Forgot password?", sessionExpired: "Your session has expired. Sign in again.",
  },
  status: {
    planned: "Planned", running: "Running", waiting: "Waiting", needs_you: "Needs you", done: "Done", error: "Error",
    cooldown: "Cooldown", online: "Online", offline: "Offline",
  },
  actions: {
    approve: "Approve", reject: "Reject", open: "Open", run: "Run", stop: "Stop", pause: "Pause", resume: "Resume",
    refresh: "Refresh", export: "Export",
  },
  ai: {
    thinking: "Thinking…", generating: "Generating…", stopGenerating: "Stop generating", regenerate: "Regenerate",
    copyResponse: "Copy response", toolCall: "Tool call", sources: "Sources",
  },
  charts: { noData: "No data to show", legend: "Legend", total: "Total", average: "Average", showData: "Show data" },
  mobile: {
    menu: "Menu", openMenu: "Open menu", closeMenu: "Close menu", swipeToDismiss: "Swipe to dismiss",
    pullToRefresh: "Pull to refresh",
  },
  kanban: {
    board: "Board", laneTabs: "Lanes", emptyLane: "No items in this lane", laneCount: "{count} items",
    lanes: { planned: "Planned", running: "Running", waiting: "Waiting", needs_you: "Needs you", done: "Done" },
  },
};

type Texts<T> = { [K in keyof T]: T[K] extends string ? string : Texts<T[K]> };
export type KitMessages = Texts<typeof en>;
// A language's overrides: any subset of the texts.
export type KitOverrides = { [G in keyof KitMessages]?: Partial<{ [K in keyof KitMessages[G]]: KitMessages[G][K] extends string ? string : Partial<KitMessages[G][K]> }> };

export default en satisfies KitMessages;
