// A labelled select that reads "empty" while it has no options.

export function Selector(p: {
  label: string;
  empty: string;
  value: string;
  onChange: (v: string) => void;
  options: { value: string; label: string }[];
  testId: string;
}) {
  return (
    <label className="flex items-center gap-1">
      <span className="text-slate-600">{p.label}</span>
      <select
        data-testid={p.testId}
        className="max-w-56 rounded-md border border-slate-400 px-1 py-0.5"
        value={p.value}
        onChange={(e) => p.onChange(e.target.value)}
        disabled={p.options.length === 0}
      >
        {p.options.length === 0 && <option value="">{p.empty}</option>}
        {p.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}
