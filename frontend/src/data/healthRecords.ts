import { logger } from "../state/logger";
import { pageDatabases, type PageDatabases } from "./profileDb";
import type { SqlValue } from "./sqlHandle";

// Sexual-health appointments and STI test results: kept only on this device,
// in the profile database. Each change answers the new list.

export const APPOINTMENT_KINDS = ["prep_followup", "sti_screening", "other"] as const;
export const TEST_TYPES = ["full_panel", "hiv", "chlamydia", "gonorrhea", "syphilis", "other"] as const;
export const TEST_RESULTS = ["pending", "negative", "positive"] as const;

export interface Appointment {
  id: string;
  title: string;
  scheduledAt: number;
  kind: (typeof APPOINTMENT_KINDS)[number];
  location: string | null;
  note: string | null;
  completedAt: number | null;
}

export interface StiTest {
  id: string;
  testedAt: number;
  testType: (typeof TEST_TYPES)[number];
  result: (typeof TEST_RESULTS)[number];
  note: string | null;
}

export type AppointmentInput = Omit<Appointment, "id" | "completedAt">;
export type StiTestInput = Omit<StiTest, "id">;

/** The milliseconds time, "-" and a random base-36 text. */
export function localRecordId(now: number): string {
  return `${now}-${Math.random().toString(36).slice(2, 10)}`;
}

const ID_FORM = /^\d+-[0-9a-z]+$/;
const optionalText = (value: unknown) => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);
const isTime = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const oneOf = <T extends string>(list: readonly T[], value: unknown): value is T => list.includes(value as T);

function toAppointment(row: Record<string, unknown>): Appointment | null {
  const { id, title, scheduled_at: at, kind, completed_at: done } = row;
  if (typeof id !== "string" || !ID_FORM.test(id) || typeof title !== "string" || !isTime(at) || !oneOf(APPOINTMENT_KINDS, kind)) return null;
  return { id, title, scheduledAt: at, kind, location: optionalText(row.location), note: optionalText(row.note), completedAt: isTime(done) ? done : null };
}

function toTest(row: Record<string, unknown>): StiTest | null {
  const { id, tested_at: at, test_type: type, result } = row;
  if (typeof id !== "string" || !ID_FORM.test(id) || !isTime(at) || !oneOf(TEST_TYPES, type) || !oneOf(TEST_RESULTS, result)) return null;
  return { id, testedAt: at, testType: type, result, note: optionalText(row.note) };
}

export class HealthRecords {
  constructor(private readonly dbs: PageDatabases = pageDatabases(), private readonly now: () => number = Date.now) {}

  async appointments(): Promise<Appointment[]> {
    try {
      const db = await this.dbs.profileDb();
      const rows = await db.select("SELECT * FROM sexual_health_appointments ORDER BY scheduled_at ASC");
      return rows.map(toAppointment).filter((a): a is Appointment => a !== null);
    } catch (error) {
      logger.warn("[appointments] loadAppointments failed", error);
      return [];
    }
  }

  async addAppointment(input: AppointmentInput): Promise<Appointment[]> {
    await this.change("insert-appointment",
      "INSERT INTO sexual_health_appointments (id, title, scheduled_at, kind, location, note, completed_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, NULL, $7)",
      [localRecordId(this.now()), input.title.trim(), input.scheduledAt, input.kind, optionalText(input.location), optionalText(input.note), this.now()]);
    return this.appointments();
  }

  async updateAppointment(id: string, input: AppointmentInput): Promise<Appointment[]> {
    await this.change("update-appointment",
      "UPDATE sexual_health_appointments SET title = $2, scheduled_at = $3, kind = $4, location = $5, note = $6 WHERE id = $1",
      [id, input.title.trim(), input.scheduledAt, input.kind, optionalText(input.location), optionalText(input.note)]);
    return this.appointments();
  }

  /** Done now, or open again. */
  async completeAppointment(id: string, done: boolean): Promise<Appointment[]> {
    await this.change("update-appointment-completion", "UPDATE sexual_health_appointments SET completed_at = $2 WHERE id = $1", [id, done ? this.now() : null]);
    return this.appointments();
  }

  async deleteAppointment(id: string): Promise<Appointment[]> {
    await this.change("delete-appointment", "DELETE FROM sexual_health_appointments WHERE id = $1", [id]);
    return this.appointments();
  }

  async tests(): Promise<StiTest[]> {
    try {
      const db = await this.dbs.profileDb();
      const rows = await db.select("SELECT * FROM sexual_health_sti_tests ORDER BY tested_at DESC");
      return rows.map(toTest).filter((t): t is StiTest => t !== null);
    } catch (error) {
      logger.warn("[stiTests] loadStiTests failed", error);
      return [];
    }
  }

  async addTest(input: StiTestInput): Promise<StiTest[]> {
    await this.change("insert-sti-test",
      "INSERT INTO sexual_health_sti_tests (id, tested_at, test_type, result, note, created_at) VALUES ($1, $2, $3, $4, $5, $6)",
      [localRecordId(this.now()), input.testedAt, input.testType, input.result, optionalText(input.note), this.now()]);
    return this.tests();
  }

  async updateTest(id: string, input: StiTestInput): Promise<StiTest[]> {
    await this.change("update-sti-test", "UPDATE sexual_health_sti_tests SET tested_at = $2, test_type = $3, result = $4, note = $5 WHERE id = $1",
      [id, input.testedAt, input.testType, input.result, optionalText(input.note)]);
    return this.tests();
  }

  async deleteTest(id: string): Promise<StiTest[]> {
    await this.change("delete-sti-test", "DELETE FROM sexual_health_sti_tests WHERE id = $1", [id]);
    return this.tests();
  }

  private async change(label: string, query: string, values: SqlValue[]): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, label, (d) => d.execute(query, values));
  }
}
