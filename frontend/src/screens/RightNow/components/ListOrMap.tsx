import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useAssignmentOn } from "../../../state/assignments";

/** Whether a Now list shows as a map, and the button that flips it; no map where "right-now-map" is off. */
export function useListOrMap(): { asMap: boolean; toggle: ReactNode } {
  const { t } = useTranslation();
  const mapOn = useAssignmentOn("right-now-map");
  const [chosen, setChosen] = useState(false);
  const asMap = mapOn && chosen;
  const toggle = mapOn ? (
    <div className="field-row">
      <button type="button" className="btn ghost" aria-pressed={asMap} onClick={() => setChosen(!asMap)}>
        {asMap ? t("right_now.show_list", "List") : t("right_now.show_map", "Map")}
      </button>
    </div>
  ) : null;
  return { asMap, toggle };
}
