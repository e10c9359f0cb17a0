// The workbench's computer-use session. It follows the shell's emergency
// stop: a stop (from any button, the key chord or the shell's own hotkey)
// puts it into the stopped state with the stop's reason, and lifting the
// stop resumes it. A page opened while a stop is in force starts stopped.

import { type Dispatch, type SetStateAction, useEffect, useState } from "react";
import type { EmergencyStopSnapshot } from "../desktop/client";
import { type ComputerUseSession, emergencyResume, emergencyStop, initialSession } from "./session";

export function useComputerUseSession(
  emergency: EmergencyStopSnapshot | undefined,
): [ComputerUseSession, Dispatch<SetStateAction<ComputerUseSession>>] {
  const [session, setSession] = useState<ComputerUseSession>(initialSession);
  const active = emergency?.active === true;
  const reason = emergency?.last_reason || "global_hotkey";
  const count = emergency?.trigger_count ?? 0;
  useEffect(() => {
    setSession((s) => (active ? emergencyStop(s, reason) : s.emergencyStopped ? emergencyResume(s) : s));
  }, [active, reason, count]);
  return [session, setSession];
}
