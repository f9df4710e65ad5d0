#!/usr/bin/env python3
# Copyright the qxr authors.
"""The agents page in a real browser.

Headless Chromium, driven through chromedriver, against qxrhub servers that
this test starts on loopback ports and stops by their pids: the two ways of
asking, an address opened directly, back and forward, configuration shown and
hidden, every kind of message (compared with the sentence qxrcli prints on the
same hub), hostile names and values shown as text, the token prompt, keyboard
only use, a 320 px wide screen and the state while a question is answered.
A screenshot of each state is written to the output folder.

    browser_test.py --build BUILD_DIR --source SOURCE_DIR [--out DIR] [unittest args]

Exits 77 (a skip to ctest) with one line saying why when no browser can run.
"""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
ARGS = None  # the parsed command line

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

# Agents whose names and configuration would run as script, or break the
# page, if they were ever put in it as markup.
HOSTILE_SQL = """
INSERT INTO INODESTS VALUES ('evil01', 'hub01', 'UX', 'ip.pipe:#10.0.9.9[1918]<NM>evil01</NM>',
  'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('evil01:<img src=x onerror=window.pwned=1>', 'evil01', 'DB',
  'ip.pipe:#10.0.9.9[1920]<NM>evil01</NM>', 'N', '06.30.01', '02;2024-08-14;x86_64;default;');
INSERT INTO INODESTS VALUES ('evil01:"o''neil" & <b>co</b>', 'evil01', 'MQ',
  'ip.pipe:#10.0.9.9[1921]<NM>evil01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO QXRDPLY VALUES ('evil01:<img src=x onerror=window.pwned=1>', '', 'DB', 'GETCONFIG',
  '0', '', '', '[instance <script>window.pwned=2</script>]
[basic]
NOTE = <script>window.pwned=3</script> & "quoted" ''single''
', '9001');
INSERT INTO QXRDPLY VALUES ('evil01:<img src=x onerror=window.pwned=1>', 'evil01', 'DB',
  'GETCONFIG', '0', '', '', '[instance <script>window.pwned=2</script>]
[basic]
NOTE = <script>window.pwned=3</script> & "quoted" ''single''
', '9002');
INSERT INTO QXRDPLY VALUES ('evil01:"o''neil" & <b>co</b>', '', 'MQ', 'GETCONFIG', '0', '', '',
  '[instance main]
[basic]
PORT = 1414
', '9003');
INSERT INTO QXRDPLY VALUES ('evil01:"o''neil" & <b>co</b>', 'evil01', 'MQ', 'GETCONFIG', '0', '',
  '', '[instance main]
[basic]
PORT = 1414
', '9004');
"""
EVIL_DB = 'evil01:<img src=x onerror=window.pwned=1>'
EVIL_MQ = 'evil01:"o\'neil" & <b>co</b>'
EVIL_NOTE = '<script>window.pwned=3</script> & "quoted" \'single\''


def die_with_parent():
    """In the child: ends it when the test process goes, however it goes."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def program(name):
    return os.path.join(ARGS.build, 'bin', name)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kwargs)


class Hub:
    """A qxrhub serving `store` on a free loopback port, stopped by its pid."""

    def __init__(self, store, extra=()):
        self.log = tempfile.TemporaryFile(mode='w+')
        self.proc = subprocess.Popen(
            [program('qxrhub'), 'serve', '--store', store, '--listen', '127.0.0.1:0', *extra],
            stdout=subprocess.PIPE, stderr=self.log, text=True, preexec_fn=die_with_parent)
        line = self.proc.stdout.readline()
        prefix = 'listening on 127.0.0.1:'
        if not line.startswith(prefix):
            self.stop()
            raise RuntimeError('qxrhub did not say where it listens: %r %s' % (line, self.logs()))
        self.url = 'http://127.0.0.1:%d' % int(line[len(prefix):])

    def logs(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_browser(profile):
    """Headless Chromium with a fresh profile in `profile`; its driver, and
    through it the browser, end with this process."""
    options = webdriver.ChromeOptions()
    options.binary_location = ARGS.chromium
    for flag in ('--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', '--window-size=1200,900'):
        options.add_argument(flag)
    # Chromium refuses to start as root inside its sandbox; other users keep it.
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    options.add_argument('--user-data-dir=' + profile)
    service = Service(ARGS.chromedriver, popen_kw={'preexec_fn': die_with_parent})
    return webdriver.Chrome(service=service, options=options)


class PageTest(unittest.TestCase):
    """One browser and three servers for every case: plain, with tokens, broken."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='qxr_ui.')
        sql = os.path.join(cls.work, 'hostile.sql')
        with open(sql, 'w') as f:
            f.write(HOSTILE_SQL)
        cls.hub_file = os.path.join(cls.work, 'site.hub')
        made = run([program('qxrhub-gen'), '--sql', os.path.join(ARGS.source, 'demo', 'demo.sql'),
                    sql, '--out', cls.hub_file])
        assert made.returncode == 0, made.stderr
        # A hub file whose tables lack a column: every agent statement fails.
        cls.broken_file = os.path.join(cls.work, 'broken.hub')
        shutil.copy(cls.hub_file, cls.broken_file)
        import sqlite3
        with sqlite3.connect(cls.broken_file) as db:
            db.execute('ALTER TABLE INODESTS RENAME COLUMN Z3ONLINE TO GONE')
        cls.tokens = os.path.join(cls.work, 'tokens')
        added = run([program('qxrhub'), 'token', 'add', 'browser', '--tokens', cls.tokens])
        assert added.returncode == 0, added.stderr
        cls.token = added.stdout.strip().splitlines()[-1].strip()
        cls.servers = []
        try:
            cls.hub = cls.serve(cls.hub_file)
            cls.guarded = cls.serve(cls.hub_file, '--tokens', cls.tokens)
            cls.broken = cls.serve(cls.broken_file)
            cls.statements_only = cls.serve(cls.hub_file, '--run-workers', '0')
            cls.browser = start_browser(os.path.join(cls.work, 'profile'))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def serve(cls, store, *extra):
        hub = Hub(store, extra)
        cls.servers.append(hub)
        return hub

    @classmethod
    def tearDownClass(cls):
        browser = getattr(cls, 'browser', None)
        if browser is not None:
            browser.quit()
        for hub in cls.servers:
            hub.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.b = self.browser
        self.b.delete_all_cookies()
        self.b.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
        self.b.execute_cdp_cmd('Network.enable', {})
        self.b.execute_cdp_cmd('Network.emulateNetworkConditions', {
            'offline': False, 'latency': 0, 'downloadThroughput': -1, 'uploadThroughput': -1})

    # -- helpers -----------------------------------------------------------

    def open(self, hub, query=''):
        self.b.get(hub.url + '/ui/' + query)
        self.b.execute_script('sessionStorage.clear()')

    def shot(self, name):
        os.makedirs(ARGS.out, exist_ok=True)
        path = os.path.join(ARGS.out, name + '.png')
        self.b.save_screenshot(path)
        print('screenshot:', path, file=sys.stderr)

    def el(self, element_id):
        return self.b.find_element(By.ID, element_id)

    def wait(self, condition, what, seconds=15):
        try:
            return WebDriverWait(self.b, seconds).until(lambda b: condition())
        except TimeoutException:
            self.fail('waited %d s for %s; the page says: %s' % (seconds, what, self.page_text()))

    def page_text(self):
        return self.b.find_element(By.TAG_NAME, 'body').text

    def answered(self):
        """Waits until the question in flight is answered."""
        self.wait(lambda: self.el('results').get_attribute('aria-busy') == 'false'
                  and (self.el('agents').is_displayed() or self.el('message').is_displayed()
                       or self.el('token-form').is_displayed()
                       or self.el('state').text != ''),
                  'an answer')

    def rows(self):
        """The agents shown: one tuple of cell texts per agent."""
        table = self.el('agents')
        if not table.is_displayed():
            return []
        found = []
        for tr in table.find_elements(By.CSS_SELECTOR, 'tbody tr:not(.config)'):
            cells = tr.find_elements(By.TAG_NAME, 'td')
            found.append(tuple(c.get_attribute('textContent') for c in cells[:4]))
        return found

    def message(self):
        if not self.el('message').is_displayed():
            return None
        return (self.el('message-text').get_attribute('textContent'),
                self.el('message-key').get_attribute('textContent'))

    def ask_systems(self, text):
        self.b.find_element(By.CSS_SELECTOR, 'input[name=mode][value=system]').click()
        field = self.el('systems')
        field.clear()
        field.send_keys(text)
        self.el('show').click()
        self.answered()

    def ask_node(self, node, types):
        self.b.find_element(By.CSS_SELECTOR, 'input[name=mode][value=node]').click()
        self.el('node').clear()
        self.el('node').send_keys(node)
        self.el('types').clear()
        self.el('types').send_keys(types)
        self.el('show').click()
        self.answered()

    def press(self, *keys):
        """Keys as a user types them, to whatever has the focus."""
        ActionChains(self.b).send_keys(*keys).perform()

    def press_back(self, times):
        """Shift+Tab, `times` over."""
        for _ in range(times):
            ActionChains(self.b).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()

    def focused(self):
        active = self.b.switch_to.active_element
        return (active.get_attribute('id') or active.get_attribute('value')
                or active.get_attribute('class'))

    def query(self):
        return self.b.execute_script('return location.search')

    def cli(self, *args, hub_file=None):
        """What qxrcli prints for the same question on the same hub file."""
        return run([program('qxrcli'), '--hub', hub_file or self.hub_file, 'viewagent', *args])

    def sentence(self, *args, hub_file=None):
        err = self.cli(*args, hub_file=hub_file).stderr
        lines = [l for l in err.splitlines() if l.startswith('qxrcli: ')]
        self.assertTrue(lines, err)
        return lines[0][len('qxrcli: '):]

    # -- cases -------------------------------------------------------------

    def test_asking_for_managed_systems(self):
        self.open(self.hub)
        self.shot('empty')
        self.ask_systems('web01:DB, web02:MQ')
        self.assertEqual(self.rows(), [('web01:DB', 'DB', '06.30.01.02', '\u2713 Online'),
                                       ('web02:MQ', 'MQ', '06.30.02.04', '\u2713 Online')])
        self.assertEqual(self.query(), '?system=web01%3ADB&system=web02%3AMQ')
        self.assertEqual(self.el('counts').text, '2 agents shown: 2 online, 0 offline')
        self.assertIsNone(self.message())
        self.shot('managed-systems')

    def test_asking_for_types_on_a_node(self):
        self.open(self.hub)
        self.ask_node('web02', 'LZ DB')
        self.assertEqual(self.rows(), [('web02', 'LZ', '06.30.02.04', '\u2713 Online'),
                                       ('web02:DB', 'DB', '06.30.01.02', '\u2717 Offline')])
        self.assertEqual(self.query(), '?node=web02&type=LZ&type=DB')
        self.assertEqual(self.el('counts').text, '2 agents shown: 1 online, 1 offline')
        # Offline is said in words, not only in colour.
        self.assertIn('Offline', self.rows()[1][3])
        self.shot('types-on-a-node')

    def test_an_address_opened_directly(self):
        self.open(self.hub, '?node=web01&type=UX&type=DB')
        self.answered()
        self.assertEqual([r[0] for r in self.rows()], ['web01', 'web01:DB'])
        self.assertTrue(self.b.find_element(
            By.CSS_SELECTOR, 'input[name=mode][value=node]').is_selected())
        self.assertEqual(self.el('node').get_attribute('value'), 'web01')
        self.assertEqual(self.el('types').get_attribute('value'), 'UX DB')

    def test_back_and_forward(self):
        self.open(self.hub, '?system=web01:DB')
        self.answered()
        self.ask_node('db01', 'NT MQ')
        self.assertEqual([r[0] for r in self.rows()], ['db01', 'db01:MQ'])
        self.b.back()
        self.wait(lambda: [r[0] for r in self.rows()] == ['web01:DB'], 'the first answer again')
        self.assertEqual(self.el('systems').get_attribute('value'), 'web01:DB')
        self.assertTrue(self.el('systems').is_displayed())
        self.b.forward()
        self.wait(lambda: [r[0] for r in self.rows()] == ['db01', 'db01:MQ'], 'the second again')
        self.assertEqual(self.el('node').get_attribute('value'), 'db01')

    def test_configuration_shown_and_hidden(self):
        self.open(self.hub, '?system=web01:DB&system=web01')
        self.answered()
        buttons = self.b.find_elements(By.CSS_SELECTOR, 'button.toggle')
        self.assertEqual(len(buttons), 1, 'web01 has no configuration to show')
        button = buttons[0]
        detail = self.el(button.get_attribute('aria-controls'))
        self.assertFalse(detail.is_displayed())
        self.assertEqual(button.get_attribute('aria-expanded'), 'false')
        button.click()
        self.assertTrue(detail.is_displayed())
        self.assertEqual(button.get_attribute('aria-expanded'), 'true')
        lines = [li.get_attribute('textContent') for li in detail.find_elements(By.TAG_NAME, 'li')]
        self.assertEqual(lines, ['INSTANCE=main', 'basic.PORT=50000', 'basic.DATABASE=orders',
                                 'basic.USER=monitor'])
        self.shot('configuration-shown')
        button.click()
        self.assertFalse(detail.is_displayed())
        self.assertEqual(button.text, 'Show configuration (4 lines)')

    def test_each_message_is_the_commands_sentence(self):
        cases = [
            ('not known', self.hub, '?system=nosuch', ('-m', 'nosuch'), None),
            ('not an agent', self.hub, '?system=hub01', ('-m', 'hub01'), None),
            ('no agent of the type', self.hub, '?node=web01&type=XX', ('-t', 'XX', '-n', 'web01'),
             None),
            ('the hub failed', self.broken, '?system=web01:DB', ('-m', 'web01:DB'),
             self.broken_file),
        ]
        for name, hub, query, args, hub_file in cases:
            with self.subTest(name):
                self.open(hub, query)
                self.answered()
                shown = self.message()
                self.assertIsNotNone(shown, self.page_text())
                sentence, key = shown
                self.assertEqual(sentence, self.sentence(*args, hub_file=hub_file))
                self.assertRegex(key, r'^[0-9A-Z]+@[A-Z]')
                self.shot('message-' + name.replace(' ', '-'))
        # A hub that runs no commands has nothing for the page, and says so.
        self.open(self.statements_only, '?system=web01:DB')
        self.answered()
        self.assertEqual(self.message(), ('This hub lists no agents: it serves statements only '
                                          '(it was started with --run-workers 0).', ''))
        # What was found before the message is still shown.
        self.open(self.hub, '?system=web01:DB&system=nosuch')
        self.answered()
        self.assertEqual([r[0] for r in self.rows()], ['web01:DB'])
        self.assertIn('nosuch', self.message()[0])

    def test_hostile_names_and_values_are_text(self):
        self.open(self.hub, '?node=evil01&type=DB&type=MQ')
        self.answered()
        self.assertEqual([r[0] for r in self.rows()], [EVIL_DB, EVIL_MQ])
        self.b.find_element(By.CSS_SELECTOR, 'button.toggle').click()
        items = [li.get_attribute('textContent')
                 for li in self.b.find_elements(By.CSS_SELECTOR, 'tr.config li')]
        self.assertIn('basic.NOTE=' + EVIL_NOTE, items)
        self.assertTrue(any('<script>window.pwned=2</script>' in i for i in items), items)
        injected = self.b.execute_script(
            'return [window.pwned, document.scripts.length, document.images.length,'
            ' document.querySelectorAll("#results b, #results script").length]')
        self.assertEqual(injected, [None, 1, 0, 0])
        self.shot('hostile-values')

    def test_a_token_is_asked_for_once_and_a_refused_one_again(self):
        self.open(self.guarded, '?system=web01:DB')
        self.answered()
        self.assertTrue(self.el('token-form').is_displayed())
        self.assertEqual(self.b.switch_to.active_element, self.el('token'))
        self.assertEqual(self.rows(), [])
        self.shot('token-asked')
        self.el('token').send_keys('not-the-token' + Keys.ENTER)
        self.answered()
        self.assertTrue(self.el('token-form').is_displayed())
        self.assertEqual(self.el('token-problem').text, 'The hub refused this token (HTTP 401).')
        self.shot('token-refused')
        self.el('token').send_keys(self.token + Keys.ENTER)
        self.answered()
        self.assertFalse(self.el('token-form').is_displayed())
        self.assertEqual([r[0] for r in self.rows()], ['web01:DB'])
        kept = self.b.execute_script(
            'return [sessionStorage.getItem("qxr.token"), localStorage.length,'
            ' document.cookie]')
        self.assertEqual(kept, [self.token, 0, ''])
        # The next question carries it without asking.
        self.ask_systems('web02:MQ')
        self.assertEqual([r[0] for r in self.rows()], ['web02:MQ'])
        self.assertFalse(self.el('token-form').is_displayed())

    def test_keyboard_only(self):
        self.open(self.hub)
        order = []
        for _ in range(4):
            self.press(Keys.TAB)
            order.append(self.focused())
        self.assertEqual(order, ['skip', 'system', 'systems', 'show'])
        # The other way of asking, chosen with the arrow keys.
        self.press_back(2)
        self.assertEqual(self.focused(), 'system')
        self.press(Keys.ARROW_RIGHT)
        self.assertEqual(self.focused(), 'node')
        self.assertTrue(self.el('node').is_displayed())
        self.press(Keys.TAB, 'web01', Keys.TAB, 'UX DB', Keys.ENTER)
        self.answered()
        self.assertEqual([r[0] for r in self.rows()], ['web01', 'web01:DB'])
        # On to the configuration, and open it with Enter.
        toggle = self.b.find_element(By.CSS_SELECTOR, 'button.toggle')
        for _ in range(8):
            if self.b.switch_to.active_element == toggle:
                break
            self.press(Keys.TAB)
        self.assertEqual(self.b.switch_to.active_element, toggle)
        self.press(Keys.ENTER)
        self.assertEqual(toggle.get_attribute('aria-expanded'), 'true')
        self.shot('keyboard')

    def test_a_screen_320_pixels_wide(self):
        self.b.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': 320, 'height': 720, 'deviceScaleFactor': 1, 'mobile': True})
        self.open(self.hub, '?node=web01&type=UX&type=DB&type=MQ')
        self.answered()
        self.b.find_element(By.CSS_SELECTOR, 'button.toggle').click()
        widths = self.b.execute_script(
            'return [document.documentElement.scrollWidth, window.innerWidth]')
        self.assertLessEqual(widths[0], widths[1], 'nothing scrolls sideways')
        self.shot('narrow-screen')

    def test_the_state_while_a_question_is_answered(self):
        self.open(self.hub, '?system=web01:DB')
        self.answered()
        before = self.b.execute_script(
            'return document.getElementById("agents").getBoundingClientRect().top')
        # A slow network: the question stays in flight long enough to look.
        self.b.execute_cdp_cmd('Network.emulateNetworkConditions', {
            'offline': False, 'latency': 1500, 'downloadThroughput': -1, 'uploadThroughput': -1})
        self.el('show').click()
        self.wait(lambda: self.el('results').get_attribute('aria-busy') == 'true', 'busy')
        self.assertEqual(self.el('state').text, 'Asking the hub\u2026')
        during = self.b.execute_script(
            'return document.getElementById("agents").getBoundingClientRect().top')
        self.shot('answering')
        self.answered()
        after = self.b.execute_script(
            'return document.getElementById("agents").getBoundingClientRect().top')
        self.assertEqual(before, during, 'the answer moved while the question was asked')
        self.assertEqual(before, after, 'the answer moved when it came')


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--out', default=None)
    ARGS, rest = parser.parse_known_args()
    ARGS.out = ARGS.out or os.path.join(ARGS.build, 'test-output', 'ui')
    ARGS.chromium = os.environ.get('QXR_CHROMIUM') or shutil.which('chromium') or ''
    ARGS.chromedriver = os.environ.get('QXR_CHROMEDRIVER') or shutil.which('chromedriver') or ''
    missing = [what for what, have in (('python3-selenium', HAVE_SELENIUM),
                                        ('chromium', ARGS.chromium),
                                        ('chromium-driver', ARGS.chromedriver)) if not have]
    if missing:
        print('browser test skipped: %s not installed (scripts/install-deps installs them)'
              % ', '.join(missing))
        return SKIP
    program_ = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program_.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
