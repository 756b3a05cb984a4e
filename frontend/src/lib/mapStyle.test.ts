import { describe, expect, it } from "vitest";
import { adjustStyle, firstLabelLayer, heatmapQuery, styleUrl, visiblePlaces, type MapStyle } from "./mapStyle";

const colours = { background: "#0b0b0d", surface: "#16161a", surface2: "#202026", text: "#f4f4f5", textMuted: "#a1a1aa", accent: "#7c3aed" };
const style: MapStyle = {
  layers: [
    { id: "background", type: "background", paint: { "background-color": "#fff" } },
    { id: "water", type: "fill", paint: { "fill-color": "#00f" } },
    { id: "park_national", type: "fill", paint: { "fill-color": "#0f0" } },
    { id: "highway_motorway", type: "line", paint: { "line-color": "#f80" } },
    { id: "roadname_minor", type: "symbol", minzoom: 15, layout: { visibility: "none" } },
    { id: "housenumber", type: "symbol", minzoom: 17, layout: { "text-size": 14 } },
    { id: "place_city", type: "symbol" },
  ],
};

describe("map styles", () => {
  it("names the tile service's light and dark styles", () => {
    expect(styleUrl("https://tiles.test", false)).toBe("https://tiles.test/gl/voyager-gl-style/style.json");
    expect(styleUrl("https://tiles.test", true)).toBe("https://tiles.test/gl/dark-matter-gl-style/style.json");
  });

  it("shows road names two zoom levels earlier and house numbers from 16 at size 11, in either theme", () => {
    for (const dark of [false, true]) {
      const layers = Object.fromEntries(adjustStyle(style, dark, colours).layers.map((l) => [l.id, l]));
      expect(layers.roadname_minor).toMatchObject({ minzoom: 13, layout: { visibility: "visible" } });
      expect(layers.housenumber).toMatchObject({ minzoom: 16, layout: { "text-size": 11 } });
    }
    expect(style.layers[4].minzoom).toBe(15);
  });

  it("paints the dark style in the theme's colours and leaves the light one", () => {
    const dark = Object.fromEntries(adjustStyle(style, true, colours).layers.map((l) => [l.id, l.paint]));
    expect(dark.background).toEqual({ "background-color": "#0b0b0d" });
    expect(dark.water).toEqual({ "fill-color": "#16161a" });
    expect(dark.highway_motorway).toEqual({ "line-color": "#a1a1aa" });
    expect(dark.place_city).toEqual({ "text-color": "#f4f4f5" });
    expect(adjustStyle(style, false, colours).layers[1].paint).toEqual({ "fill-color": "#00f" });
    expect(firstLabelLayer(style)).toBe("roadname_minor");
  });

  it.each([
    [8.9, null],
    [9, { lat: 52.5, lon: 13.4, spanDegrees: 0.25 }],
    [12, { lat: 52.5, lon: 13.4, spanDegrees: 0.25 }],
  ])("at zoom %s the heat map asks %j", (zoom, expected) => {
    expect(heatmapQuery({ lat: 52.5213, lon: 13.3951 }, zoom)).toEqual(expected);
  });
});

it.each([
  [9.9, ["berlin", "lisbon"]],
  [10, ["schoeneberg", "lisbon"]],
])("at zoom %s the explore map shows %j", (zoom, ids) => {
  const places = [
    { id: "berlin", kind: "city" }, { id: "schoeneberg", kind: "neighbourhood", cityId: "berlin" }, { id: "lisbon", kind: "city" },
  ];
  expect(visiblePlaces(places, zoom).map((p) => p.id)).toEqual(ids);
});
