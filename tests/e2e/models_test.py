"""`veltra models` end to end: the fetched catalogue normalised, and the built-in fallback."""

import json
import unittest

from veltra_e2e import TEST_KEY, VeltraTestCase

from fake_model_service import DEFAULT_MODELS, Reply

ABSENT = object()  # the field is missing, null or false

FALLBACK_IDS = [
    "anthropic/claude-sonnet-4", "anthropic/claude-3.5-haiku", "anthropic/claude-opus-4",
    "openai/gpt-4o", "openai/gpt-4o-mini", "openai/o1", "openai/o3-mini",
    "google/gemini-2.0-flash-001", "google/gemini-2.0-pro-exp-02-05:free",
    "deepseek/deepseek-chat", "deepseek/deepseek-r1", "qwen/qwen-2.5-coder-32b-instruct",
]


def parse_models(text: str):
    """The --json listing: one JSON array (or an object holding it under "models" or "data"), or
    one JSON object per line."""
    text = text.strip()
    try:
        whole = json.loads(text)
    except ValueError:
        return [json.loads(line) for line in text.splitlines() if line.strip()]
    if isinstance(whole, dict):
        for k in ("models", "data"):
            if isinstance(whole.get(k), list):
                return whole[k]
        return [whole]
    return whole


class ModelsTest(VeltraTestCase):

    def models(self, *args, **kw):
        run = self.run_veltra("models", *args, **kw)
        self.assertEqual(run.code, 0, run.describe())
        return run

    def check_fields(self, by_id: dict, expected: dict):
        for mid, fields in expected.items():
            self.assertIn(mid, by_id)
            rec = by_id[mid]
            for name, want in fields.items():
                got = rec.get(name)
                with self.subTest(model=mid, field=name):
                    if want is ABSENT:
                        self.assertIn(got, (None, False), rec)
                    elif isinstance(want, float):
                        self.assert_close(got, want, rec)
                    else:
                        self.assertEqual(got, want, rec)

    def test_with_a_key_lists_the_fetched_catalogue_normalised(self):
        odd = {"id": "openrouter/auto", "name": "Auto Router", "created": 1699000000,
               "description": "Picks a model.", "context_length": 2000000,
               "architecture": {"modality": "text->text", "input_modalities": ["text"]},
               "pricing": {"prompt": "n/a", "completion": "-"}, "top_provider": {}}
        self.fake.enqueue("models", Reply(200, {"data": DEFAULT_MODELS["data"] + [odd]}))
        run = self.models("--json")
        records = parse_models(run.stdout)
        ids = [m["id"] for m in DEFAULT_MODELS["data"]] + ["openrouter/auto"]
        self.assertEqual([r.get("id") for r in records], ids, run.describe())

        by_id = {r["id"]: r for r in records}
        self.check_fields(by_id, {
            "anthropic/claude-sonnet-4": {
                "name": "Anthropic: Claude Sonnet 4", "provider": "Anthropic",
                "contextLength": 200000, "maxOutputTokens": 64000, "costPer1kInput": 0.003,
                "costPer1kOutput": 0.015, "supportsVision": True, "supportsFunctions": True,
                "hasLimitedToolSupport": ABSENT, "isModerated": True, "created": 1747000000},
            "openai/gpt-4o-mini": {
                "provider": "OpenAI", "costPer1kInput": 0.00015, "costPer1kOutput": 0.0006,
                "maxOutputTokens": 16384, "supportsVision": True},
            "deepseek/deepseek-r1-0528": {
                "provider": "DeepSeek", "contextLength": 163840, "maxOutputTokens": ABSENT,
                "supportsVision": False, "supportsFunctions": True, "hasLimitedToolSupport": True,
                "isModerated": False},
            "meta-llama/llama-3.2-3b-instruct": {
                "provider": "Meta", "maxOutputTokens": ABSENT, "supportsFunctions": False,
                "hasLimitedToolSupport": ABSENT, "costPer1kInput": 0.00002},
            "x-ai/grok-4": {"provider": "xAI", "supportsVision": True, "supportsFunctions": True},
            "liquid/lfm-7b": {"provider": "Liquid", "supportsFunctions": True,
                              "supportsVision": False},
            "openrouter/auto": {"provider": "Openrouter", "costPer1kInput": 0.0,
                                "costPer1kOutput": 0.0, "maxOutputTokens": ABSENT,
                                "contextLength": 2000000, "description": "Picks a model."},
        })

        [req] = self.fake.requests()
        self.assertEqual((req.method, req.path), ("GET", "/api/v1/models"))
        self.assertEqual(req.header("authorization"), f"Bearer {TEST_KEY}")
        self.assertEqual(req.header("x-title"), "Veltra")
        self.assertTrue(req.header("http-referer"))

    def test_without_a_key_lists_the_fallback_catalogue(self):
        run = self.models("--json", key=None)
        records = parse_models(run.stdout)
        self.assertEqual([r.get("id") for r in records], FALLBACK_IDS, run.describe())
        by_id = {r["id"]: r for r in records}
        self.check_fields(by_id, {
            "anthropic/claude-sonnet-4": {
                "name": "Claude Sonnet 4", "provider": "Anthropic", "contextLength": 200000,
                "maxOutputTokens": 16384, "costPer1kInput": 0.003, "costPer1kOutput": 0.015,
                "supportsVision": True, "supportsFunctions": True},
            "openai/o3-mini": {"provider": "OpenAI", "supportsVision": False,
                               "maxOutputTokens": 100000, "costPer1kInput": 0.0011},
            "google/gemini-2.0-pro-exp-02-05:free": {
                "provider": "Google", "contextLength": 2000000, "costPer1kInput": 0.0,
                "supportsFunctions": True},
            "deepseek/deepseek-r1": {"provider": "DeepSeek", "hasLimitedToolSupport": True,
                                     "costPer1kOutput": 0.00219},
            "deepseek/deepseek-chat": {"hasLimitedToolSupport": ABSENT},
            "qwen/qwen-2.5-coder-32b-instruct": {"provider": "Qwen", "contextLength": 32000},
        })
        self.assertEqual(self.fake.requests(), [], "no key: nothing is fetched")

        plain = self.models(key=None)
        for mid in FALLBACK_IDS:
            self.assertIn(mid, plain.stdout)


if __name__ == "__main__":
    unittest.main()
