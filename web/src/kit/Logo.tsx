// The product's mark: a square with violet and cyan gradients and a
// watching eye; the same artwork is shipped as /logo.svg and /favicon.svg.

export function Logo({ size = 32 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" role="img" aria-hidden="true" data-testid="logo">
      <defs>
        <linearGradient id="orv-logo-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#7c3aed" />
          <stop offset="1" stopColor="#06b6d4" />
        </linearGradient>
        <linearGradient id="orv-logo-eye" x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stopColor="#c4b5fd" />
          <stop offset="1" stopColor="#a5f3fc" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="14" fill="url(#orv-logo-bg)" />
      <path d="M10 32 C20 18 44 18 54 32 C44 46 20 46 10 32 Z" fill="none" stroke="url(#orv-logo-eye)" strokeWidth="4" />
      <circle cx="32" cy="32" r="7" fill="#ffffff" />
      <circle cx="32" cy="32" r="3" fill="#312e81" />
    </svg>
  );
}
