"""`veltra chat` through the chat session: every chat from the terminal is a stored conversation,
`--conversation ID` continues one with its history, and `veltra conversations` lists it."""

import json
import re
import unittest

from veltra_e2e import VeltraTestCase

from fake_model_service import StreamReply, chunk, content, finish, sse_stream, usage

CHAT = "chat/completions"


def answer(text: str) -> StreamReply:
    return StreamReply([sse_stream(chunk(), content(text), finish("stop"), usage(50, 5))])


class ChatSessionTest(VeltraTestCase):

    def conversation_id(self, run) -> str:
        m = re.search(r"^Conversation: ([A-Za-z0-9_-]{21})$", run.stderr, re.M)
        self.assertIsNotNone(m, run.describe())
        return m.group(1)

    def test_a_terminal_chat_is_stored_and_continued_with_its_history(self):
        self.fake.enqueue(CHAT, answer("Paris is the capital."), answer("About 2.1 million."))
        first, _ = self.chat("What is the capital of France?")
        self.assertEqual(first.code, 0, first.describe())
        cid = self.conversation_id(first)

        listed = self.run_veltra("conversations", "--json")
        self.assertEqual(listed.code, 0, listed.describe())
        [conv] = [c for c in json.loads(listed.stdout) if c["id"] == cid]
        self.assertEqual(conv["title"], "What is the capital of France?")
        self.assertEqual(conv["messageCount"], 2)

        second, events = self.chat("And its population?", "--conversation", cid)
        self.assertEqual(second.code, 0, second.describe())
        self.assertEqual(self.conversation_id(second), cid)
        # The model saw the earlier turn: the history was restored from the store.
        body = self.fake.requests(CHAT)[1].json
        texts = [json.dumps(m["content"]) for m in body["messages"] if m["role"] in ("user", "assistant")]
        self.assertTrue(any("capital of France" in t for t in texts), texts)
        self.assertTrue(any("Paris is the capital." in t for t in texts), texts)

        shown = self.run_veltra("conversation", "show", cid, "--json")
        self.assertEqual(shown.code, 0, shown.describe())
        messages = json.loads(shown.stdout)["messages"]
        self.assertEqual([m["role"] for m in messages], ["user", "assistant", "user", "assistant"])
        self.assertEqual(messages[-1]["content"], "About 2.1 million.")
        self.assertFalse(messages[-1]["isStreaming"])

    def test_an_unknown_conversation_is_refused(self):
        run = self.run_veltra("chat", "--conversation", "A" * 21, "hello")
        self.assertEqual(run.code, 2, run.describe())
        self.assertIn("No conversation with id", run.stderr)
        self.assertEqual(self.fake.requests(CHAT), [])

    def test_a_failed_run_keeps_the_partial_answer_and_the_history(self):
        from fake_model_service import Reply, error_body
        self.fake.enqueue(CHAT, Reply(400, error_body(400, "This model does not exist")))
        run, _ = self.chat("Hello?")
        self.assertEqual(run.code, 1, run.describe())
        cid = self.conversation_id(run)
        shown = json.loads(self.run_veltra("conversation", "show", cid, "--json").stdout)
        last = shown["messages"][-1]
        self.assertIn("⚠️ Error:", last["content"])
        self.assertFalse(last["isStreaming"])
        self.assertTrue(shown.get("agentMessages"), "the history is saved after an error too")


if __name__ == "__main__":
    unittest.main()
