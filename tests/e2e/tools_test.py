"""Black-box tests of `veltra tools` and `veltra tool`: real bash processes, the user's switches,
confirmation on the command line, time limits and Ctrl-C."""

import fcntl
import json
import os
import select
import termios
import signal
import subprocess
import tempfile
import time
import unittest

VELTRA = os.environ.get("VELTRA_BIN", "build/veltra")


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return False
    return state not in ("Z", "X")


def wait_gone(pid, seconds=5):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not alive(pid):
            return True
        time.sleep(0.02)
    return False


def read_pid(path, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise AssertionError(f"no pid in {path}")


class ToolCommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, VELTRA_HOME=os.path.join(self.dir.name, "home"))

    def tearDown(self):
        self.dir.cleanup()

    def tool(self, name, args=None, *extra):
        cmd = [VELTRA, "tool", name]
        if args is not None:
            cmd.append(json.dumps(args))
        cmd += list(extra)
        # No terminal: stdin is not a tty, so only --yes can confirm.
        p = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=self.env, timeout=120)
        result = json.loads(p.stdout) if p.stdout.strip() else None
        return p.returncode, result, p.stderr

    def test_lists_the_offered_tools(self):
        p = subprocess.run([VELTRA, "tools", "--json"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0)
        tools = {t["name"]: t for t in json.loads(p.stdout)}
        self.assertEqual(set(tools), {"exec", "process", "write_wsl_file", "ask_human", "read_file",
                                      "search_in_file", "write_file", "edit_file", "list_directory",
                                      "search_files", "delete_file", "open_file_dialog",
                                      "save_file_dialog", "write_to_memory",
                                      "create_daily_log", "web_search", "read_webpage",
                                      "launch_application", "git"})
        self.assertEqual(tools["exec"]["category"], "system_management")
        self.assertEqual(tools["exec"]["timeLimitMs"], 600000)
        self.assertTrue(tools["write_wsl_file"]["requiresConfirmation"])
        p = subprocess.run([VELTRA, "tools"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertIn("exec", p.stdout)
        self.assertNotIn("run_command", p.stdout)

    def test_runs_a_command_and_reports_failures_as_results(self):
        code, result, _ = self.tool("exec", {"command": "echo hi"}, "--yes")
        self.assertEqual(code, 0)
        self.assertEqual(result["name"], "exec")
        self.assertEqual(result["result"], {"stdout": "hi", "code": 0, "shell": "bash"})
        self.assertIsInstance(result["duration"], int)

        code, result, _ = self.tool("exec", {"command": "echo out; echo err >&2; exit 3"})
        self.assertEqual(code, 0)  # the tool worked; the command's own failure is data
        self.assertEqual(result["result"]["code"], 3)
        self.assertEqual(result["result"]["stderr"], "err")

        code, result, _ = self.tool("exec", {})
        self.assertEqual(code, 1)
        self.assertTrue(result["error"].startswith("TOOL ARGUMENT VALIDATION FAILED:\n❌ Missing required parameter: command"))

        code, result, _ = self.tool("no_such_tool", {})
        self.assertEqual(code, 1)
        self.assertEqual(result["error"], 'Tool "no_such_tool" not found')

        p = subprocess.run([VELTRA, "tool", "exec", "[1,2]"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(p.returncode, 2)

    def test_destructive_commands_need_the_user_not_the_arguments(self):
        victim = os.path.join(self.dir.name, "victim.txt")
        open(victim, "w").close()
        code, result, _ = self.tool("run_command", {"command": f"rm {victim}", "confirmDestructive": True})
        self.assertEqual(code, 1)
        self.assertTrue(result["error"].startswith("This command appears to be destructive"))
        code, result, _ = self.tool("exec", {"command": f"rm {victim}", "background": True})
        self.assertEqual(code, 1)
        self.assertTrue(os.path.exists(victim))

        code, result, err = self.tool("exec", {"command": f"rm {victim}"}, "--yes")
        self.assertEqual(code, 0, result)
        self.assertIn("confirmed by --yes", err)
        self.assertFalse(os.path.exists(victim))

        code, result, _ = self.tool("exec", {"command": "sudo reboot"}, "--yes")
        self.assertEqual(code, 1)
        self.assertTrue(result["error"].startswith("DANGEROUS_COMMAND_BLOCKED: System shutdown/restart."))

    def run_on_terminal(self, args, answer):
        """Runs `veltra tool` with a pseudo-terminal as its controlling terminal and answers the prompt."""
        master, slave = os.openpty()

        def own_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        p = subprocess.Popen([VELTRA, "tool"] + args, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=self.env, start_new_session=True, preexec_fn=own_terminal)
        os.close(slave)
        prompt = b""
        end = time.monotonic() + 30
        while b"[y/N]" not in prompt and time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                prompt += os.read(master, 4096)
        os.write(master, answer)
        out, _ = p.communicate(timeout=60)
        os.close(master)
        return p.returncode, json.loads(out), prompt.decode()

    def test_confirmation_is_asked_on_the_terminal(self):
        victim = os.path.join(self.dir.name, "victim.txt")
        open(victim, "w").close()
        args = ["exec", json.dumps({"command": f"rm {victim}"})]
        code, result, prompt = self.run_on_terminal(args, b"n\n")
        self.assertIn("Allow exec", prompt)
        self.assertEqual(code, 1)
        self.assertEqual(result["error"], "Action cancelled by user")
        self.assertTrue(os.path.exists(victim))
        code, result, _ = self.run_on_terminal(args, b"y\n")
        self.assertEqual(code, 0)
        self.assertFalse(os.path.exists(victim))

    def test_disabled_tools_cannot_run_by_name(self):
        code, result, _ = self.tool("run_command", {"command": "echo x"}, "--disable", "exec")
        self.assertEqual(code, 1)
        self.assertIn('Tool "run_command" is disabled', result["error"])
        code, result, _ = self.tool("run_command", {"command": "echo x"}, "--disable", "process")
        self.assertEqual(code, 0)
        self.assertEqual(result["result"]["stdout"], "x")

    def test_write_wsl_file_needs_confirmation(self):
        target = os.path.join(self.dir.name, "out", "s.sh")
        args = {"path": target, "content": "#!/bin/sh\necho written\n", "executable": True}
        code, result, _ = self.tool("write_wsl_file", args)
        self.assertEqual(code, 1)
        self.assertEqual(result["error"], "This action requires user confirmation")
        self.assertFalse(os.path.exists(target))
        code, result, _ = self.tool("write_wsl_file", args, "--yes")
        self.assertEqual(code, 0)
        self.assertEqual(subprocess.run([target], capture_output=True, text=True).stdout, "written\n")

    def test_time_limit_leaves_no_process_behind(self):
        pid_file = os.path.join(self.dir.name, "pid")
        command = f"sh -c 'echo $$ > {pid_file}; exec sleep 60' & wait"
        code, result, _ = self.tool("exec", {"command": command, "timeout": 0.5})
        self.assertEqual(code, 1)
        self.assertTrue(result["error"].startswith("Command timed out after 0.5s."))
        self.assertTrue(wait_gone(read_pid(pid_file)))

    def test_background_processes_end_with_the_command(self):
        pid_file = os.path.join(self.dir.name, "pid")
        code, result, _ = self.tool(
            "exec", {"command": f"sh -c 'echo $$ > {pid_file}; exec sleep 60' & sleep 0.2; echo up; wait",
                     "background": True})
        self.assertEqual(code, 0)
        self.assertEqual(result["result"]["id"], "bg_1")
        self.assertEqual(result["result"]["status"], "running")
        self.assertTrue(wait_gone(read_pid(pid_file)))

    def test_ctrl_c_kills_the_tools_processes_and_exits_130(self):
        pid_file = os.path.join(self.dir.name, "pid")
        command = f"sh -c 'echo $$ > {pid_file}; exec sleep 60' & wait"
        p = subprocess.Popen([VELTRA, "tool", "exec", json.dumps({"command": command})], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=self.env)
        child = read_pid(pid_file)
        self.assertTrue(alive(child))
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 130)
        self.assertEqual(json.loads(out)["error"], "Interrupted")
        self.assertTrue(wait_gone(child))


if __name__ == "__main__":
    unittest.main()
