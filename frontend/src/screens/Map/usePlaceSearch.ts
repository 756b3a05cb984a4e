import { useEffect, useRef, useState } from "react";
import { pageGeocoder, SEARCH_DELAY_MS, SEARCH_MIN_CHARS, type Place } from "../../state/geocoding";
import { logger } from "../../state/logger";

/** Search results for the query: 500 ms after the last change, the previous request cancelled, never the same query twice in a row. */
export function usePlaceSearch(query: string) {
  const [results, setResults] = useState<Place[]>([]);
  const [failed, setFailed] = useState(false);
  const last = useRef<string | null>(null);
  useEffect(() => {
    const text = query.trim();
    if (text.length < SEARCH_MIN_CHARS) {
      setResults([]);
      setFailed(false);
      last.current = null;
      return;
    }
    if (text === last.current) return;
    const controller = new AbortController();
    const timer = setTimeout(() => {
      last.current = text;
      pageGeocoder().search(text, controller.signal).then((found) => {
        setResults(found);
        setFailed(false);
      }, (error) => {
        if (controller.signal.aborted) return;
        logger.warn("[location] place search failed", error);
        last.current = null;
        setFailed(true);
      });
    }, SEARCH_DELAY_MS);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [query]);
  return { results, failed };
}
