// Small line icons drawn inline (no icon font: every glyph renders the same everywhere).
import type { JSX } from 'preact';

function Icon({ children, size = 16 }: { children: JSX.Element | JSX.Element[]; size?: number }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const FolderIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" />
  </Icon>
);
export const TerminalIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <rect x="3" y="4" width="18" height="16" rx="2" />
    <path d="M7 9l3 3-3 3M13 15h4" />
  </Icon>
);
export const CursorIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M5 3l14 7-6 2-2 6z" />
  </Icon>
);
export const GlobeIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z" />
  </Icon>
);
export const EyeIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M2 12s3.6-6 10-6 10 6 10 6-3.6 6-10 6S2 12 2 12z" />
    <circle cx="12" cy="12" r="2.5" />
  </Icon>
);
export const BoltIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M13 2L4 14h7l-1 8 9-12h-7z" />
  </Icon>
);
