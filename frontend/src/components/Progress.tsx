// A progress bar; without a value it shows that work is going on without saying how much.
export function Progress({ value, label }: { value?: number; label: string }) {
  const known = typeof value === "number" && Number.isFinite(value);
  const percent = known ? Math.max(0, Math.min(100, Math.round(value! * 100))) : undefined;
  return (
    <div class={known ? "progress" : "progress indeterminate"} role="progressbar" aria-label={label}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div class="bar" style={known ? { width: `${percent}%` } : undefined} />
    </div>
  );
}
