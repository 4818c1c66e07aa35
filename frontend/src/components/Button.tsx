import type { ButtonHTMLAttributes, ComponentChildren } from "preact";

type Variant = "primary" | "danger" | "ghost" | "default";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "size" | "type"> {
  variant?: Variant | `${Variant} ${string}`;
  small?: boolean;
  busy?: boolean;
  type?: "button" | "submit";
  children?: ComponentChildren;
}

// A button; while `busy` it is disabled so that a slow command is not sent twice.
export function Button({ variant = "default", small, busy, type = "button", class: cls, disabled, children, ...rest }: ButtonProps) {
  const classes = ["btn", ...variant.split(" ").filter((v) => v !== "default"), small ? "small" : "", cls ?? ""].filter(Boolean).join(" ");
  return (
    <button type={type} class={classes} disabled={Boolean(disabled) || busy} aria-busy={busy || undefined} {...rest}>
      {children}
    </button>
  );
}
