// The notice that quorlen.db is damaged: from "db:damaged" when the check after a start finds it,
// or from db_check_status for a window opened after that. It stays (there is no way to dismiss it)
// because every change made meanwhile goes into the damaged file.
import { useEffect, useState } from "preact/hooks";
import type { DbCheckStatus } from "../api";
import { call, listen } from "../ipc";

type Damage = { problem: string; backup: string | null };

export function DatabaseNotice() {
  const [damage, setDamage] = useState<Damage | null>(null);

  useEffect(() => {
    let live = true;
    const unlisten = listen("db:damaged", (p) => {
      const told = p as Omit<DbCheckStatus, "damaged">;
      setDamage({ problem: told.problem ?? "", backup: told.backup });
    });
    call("db_check_status")
      .then((s) => { if (live && s.damaged) setDamage((d) => d ?? { problem: s.problem ?? "", backup: s.backup }); })
      .catch(() => undefined);
    return () => { live = false; void unlisten.then((f) => f()).catch(() => undefined); };
  }, []);

  if (!damage) return null;
  return (
    <div class="db-notice" role="alert" data-testid="db-damaged">
      <strong>Quorlen's database is damaged.</strong>{" "}
      <span>The check found: {damage.problem}.</span>{" "}
      {damage.backup ? (
        <span>
          Changes you make now may be lost. Quit Quorlen and restore the newest good backup,{" "}
          <code data-testid="db-damaged-backup">{damage.backup}</code>: the next start explains how.
        </span>
      ) : (
        <span>No good backup was found. Quit Quorlen and keep a copy of quorlen.db before trying to repair it.</span>
      )}
    </div>
  );
}
