import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { VoicePlayer } from "./VoicePlayer";
import { voiceLengthSeconds } from "./voicePlayback";

describe("a voice message's shown length", () => {
  it.each([
    // A sliced recording whose header names about a second: the recorded length.
    ["a header of one second", 0.998, 11_109, 11.109],
    ["no duration yet", Number.NaN, 11_109, 11.109],
    ["a live stream's duration", Number.POSITIVE_INFINITY, 2_500, 2.5],
    ["a zero duration", 0, 2_500, 2.5],
    // A sound duration stays the element's own, a little shorter or longer.
    ["a duration near the recorded one", 10.98, 11_109, 10.98],
    ["a longer duration", 12, 11_109, 12],
    ["no recorded length", 3.2, undefined, 3.2],
    ["a recorded length that is no number", 3.2, "11109", 3.2],
    ["nothing known", Number.NaN, null, null],
  ])("%s", (_case, duration, recorded, shown) => {
    expect(voiceLengthSeconds(duration, recorded)).toBe(shown);
  });

  it("shows the recorded length before the element knows any", () => {
    const markup = renderToStaticMarkup(<VoicePlayer src="data:audio/wav;base64," recordedMs={11_109} onError={() => {}} />);
    expect(markup).toContain("0:00 / 0:11");
    expect(markup).toContain('data-length-ms="11109"');
    expect(renderToStaticMarkup(<VoicePlayer src={undefined} recordedMs={undefined} onError={() => {}} />)).toContain("0:00 / --:--");
  });
});
