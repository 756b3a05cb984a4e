import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { restoreTasks } from "../../app/restoreService";
import { pageDatabases, profileDbFile } from "../../data/profileDb";
import { logger } from "../../state/logger";
import type { RestoreTask, RestoreTaskId } from "../../state/restoreTasks";
import { useSession } from "../../state/SessionProvider";

// What a backup import still sends back to the service, task by task, with
// a retry and a stop for each.

const STATUS_EVERY_MS = 5000;

type T = ReturnType<typeof useTranslation>["t"];

function taskLabel(id: RestoreTaskId, t: T): string {
  switch (id) {
    case "profile_details": return t("restore_tasks.labels.profile_details", "Profile details");
    case "profile_photos": return t("restore_tasks.labels.profile_photos", "Profile photos");
    case "blocked_profiles": return t("restore_tasks.labels.blocked_profiles", "Blocked profiles");
    case "favorites": return t("restore_tasks.labels.favorites", "Favorites");
    case "drawer_media": return t("restore_tasks.labels.drawer_media", "Drawer media");
    case "own_albums": return t("restore_tasks.labels.own_albums", "My albums");
  }
}

const PROFILE_TASKS: RestoreTaskId[] = ["profile_details", "profile_photos"];

/** The task list, recomputed every 5 s and after every change. */
export function useRestoreTaskList(active: boolean): RestoreTask[] {
  const [list, setList] = useState<RestoreTask[]>([]);
  useEffect(() => {
    if (!active) return;
    let alive = true;
    const refresh = () => {
      restoreTasks().status()
        .then((next) => alive && setList(next))
        .catch((error) => logger.warn("[backupRestore] reading the restore tasks failed", error));
    };
    refresh();
    const timer = setInterval(refresh, STATUS_EVERY_MS);
    const unsubscribe = restoreTasks().subscribe(refresh);
    return () => {
      alive = false;
      clearInterval(timer);
      unsubscribe();
    };
  }, [active]);
  return list;
}

export function RestoreTasksSection() {
  const { t } = useTranslation();
  const { userId } = useSession();
  const list = useRestoreTaskList(userId !== null);
  const [stopping, setStopping] = useState<RestoreTaskId | null>(null);
  if (!userId || list.length === 0) return null;

  const stateText = (task: RestoreTask) => {
    const left = task.total;
    switch (task.state) {
      case "running": return task.total > 0
        ? t("restore_tasks.progress", "{{done}} of {{total}}", { done: task.done, total: task.total })
        : t("restore_tasks.running", "In progress…");
      case "queued": return t("restore_tasks.queued", "{{left}} left · starts automatically", { left });
      case "waiting_decision": return t("restore_tasks.waiting", "Waiting for your decision");
      case "paused": return t("restore_tasks.paused", "Paused after repeated errors · {{left}} left, resumes on the next app start", { left });
      case "failed": return t("restore_tasks.failed", "Failed · you'll be asked again on the next app start");
      case "done": return t("restore_tasks.done", "Done");
    }
  };

  const retry = (task: RestoreTask) => {
    if (PROFILE_TASKS.includes(task.id)) window.dispatchEvent(new Event("qv-show-restored-profile-prompt"));
    else void restoreTasks().startAutomatic({ ownId: userId, isCurrent: () => pageDatabases().fileName() === profileDbFile(userId) });
  };
  const canRetry = (task: RestoreTask) =>
    task.state === "paused" || task.state === "failed" || task.state === "queued" || task.state === "waiting_decision";

  return (
    <section className="list" aria-label={t("restore_tasks.title", "Restoring your data")}>
      <h2>{t("restore_tasks.title", "Restoring your data")}</h2>
      {list.map((task) => (
        <div key={task.id} className="restore-task" role="group" aria-label={taskLabel(task.id, t)} data-task={task.id} data-state={task.state}>
          <div>
            <span>{taskLabel(task.id, t)}</span>
            <small>{stateText(task)}</small>
            {task.state === "running" && <progress max={task.total || 1} value={task.done} aria-hidden="true" />}
          </div>
          {canRetry(task) && (
            <button className="btn ghost" type="button" onClick={() => retry(task)}>
              {PROFILE_TASKS.includes(task.id) ? t("restore_tasks.review", "Review") : t("restore_tasks.retry", "Retry now")}
            </button>
          )}
          {task.state !== "done" && (
            stopping === task.id ? (
              <span role="alertdialog" aria-label={t("restore_tasks.stop_confirm", "Stop restoring? What is not restored yet is discarded.")}>
                <span>{t("restore_tasks.stop_confirm", "Stop restoring? What is not restored yet is discarded.")}</span>
                <button className="btn" type="button" onClick={() => {
                  setStopping(null);
                  void restoreTasks().stop(task.id).catch((error) => logger.warn("[backupRestore] stopping a restore task failed", error));
                }}>{t("restore_tasks.stop", "Stop")}</button>
                <button className="btn ghost" type="button" onClick={() => setStopping(null)}>{t("common.cancel", "Cancel")}</button>
              </span>
            ) : (
              <button className="btn ghost" type="button" onClick={() => setStopping(task.id)}>{t("restore_tasks.stop", "Stop")}</button>
            )
          )}
        </div>
      ))}
    </section>
  );
}
