// The server settings forms in a browser (the administrator password is "secret"; the folder in
// VUZ_SCENARIO_INPUT holds certificate.pem and key.pem, a pair made by openssl). Each form's
// change is shown again after a reload and then put back: the logging parameters, the users
// folder, the client switches, the two pool sizes and the input threads, the certificate and key
// (the key is never shown), and the whole settings restored from a downloaded file.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

export default async function ({ page, screenshot, waitForTitle, check }) {
  const input = process.env.VUZ_SCENARIO_INPUT;
  check(input, 'VUZ_SCENARIO_INPUT names the folder of the certificate and key');
  const certificate = fs.readFileSync(path.join(input, 'certificate.pem'), 'utf8');
  const key = fs.readFileSync(path.join(input, 'key.pem'), 'utf8');

  async function open(route, title) {
    await page.goto('/admin/' + route);
    await waitForTitle(title);
  }
  // Submits a form and waits for the main menu it returns to.
  async function apply(button) {
    await page.click(button);
    await waitForTitle('Server Administration');
  }
  // Clicks a "Set" button of the resource limits page: the request's page redirects back to
  // the resource limits.
  async function setLimit(button, request) {
    await Promise.all([page.waitForURL((url) => url.pathname.endsWith('/' + request)), page.click(button)]);
    await page.waitForURL((url) => url.pathname.endsWith('/resource_limits'));
    await waitForTitle('Resource Limits');
  }
  const bodyText = async () => page.textContent('body');

  await open('main_menu', 'Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');

  // Logging: the number of kept messages and the minimal severity.
  await open('configure_logging', 'Configure Logging');
  const messages = await page.inputValue('#msgnum');
  const severity = await page.inputValue('#sel_severity');
  check(Number(messages) > 0, 'the number of messages is shown');
  check(await page.inputValue('#severity') === severity, 'the hidden severity is the selected one');
  await screenshot('logging-stored');
  const otherSeverity = severity === 'Error' ? 'Warning' : 'Error';
  const otherMessages = String(Number(messages) + 77);
  await page.fill('#msgnum', otherMessages);
  await page.selectOption('#sel_severity', otherSeverity);
  check(await page.inputValue('#severity') === otherSeverity, 'choosing a severity copies it to the form');
  await apply('input[value=Apply]');
  await open('configure_logging', 'Configure Logging');
  check(await page.inputValue('#msgnum') === otherMessages, 'the changed number of messages is shown');
  check(await page.inputValue('#sel_severity') === otherSeverity, 'the changed severity is selected');
  await screenshot('logging-changed');
  await page.fill('#msgnum', messages);
  await page.selectOption('#sel_severity', severity);
  await apply('input[value=Apply]');
  await open('configure_logging', 'Configure Logging');
  check(await page.inputValue('#msgnum') === messages, 'the number of messages is back');
  check(await page.inputValue('#sel_severity') === severity, 'the severity is back');

  // The users folder.
  await open('config_user_area', 'Users Area');
  const folder = await page.inputValue('#users_dir');
  check(folder.length > 0, 'the users folder is shown');
  const otherFolder = folder.replace(/\/+$/, '') + '-moved/';
  await page.fill('#users_dir', otherFolder);
  await apply('input[value=Submit]');
  await open('config_user_area', 'Users Area');
  check(await page.inputValue('#users_dir') === otherFolder, 'the changed users folder is shown');
  await screenshot('users-changed');
  await page.fill('#users_dir', folder);
  await apply('input[value=Submit]');
  await open('config_user_area', 'Users Area');
  check(await page.inputValue('#users_dir') === folder, 'the users folder is back');

  // The client switches. Plain connections stay allowed: this browser talks plain HTTP.
  await open('clients', 'Clients Management');
  const peers = await page.isChecked('#p2p');
  const secure = await page.isChecked('#allow_secure');
  check(await page.isChecked('#allow_insecure'), 'plain connections are allowed');
  await screenshot('clients-stored');
  await page.setChecked('#p2p', !peers);
  await page.setChecked('#allow_secure', !secure);
  await apply('input[value=Apply]');
  await open('clients', 'Clients Management');
  check(await page.isChecked('#p2p') === !peers, 'the peer to peer switch changed');
  check(await page.isChecked('#allow_secure') === !secure, 'the secure connections switch changed');
  check(await page.isChecked('#allow_insecure'), 'plain connections are still allowed');
  await screenshot('clients-changed');
  await page.setChecked('#p2p', peers);
  await page.setChecked('#allow_secure', secure);
  await apply('input[value=Apply]');
  await open('clients', 'Clients Management');
  check(await page.isChecked('#p2p') === peers, 'the peer to peer switch is back');
  check(await page.isChecked('#allow_secure') === secure, 'the secure connections switch is back');

  // The pools and the input threads.
  const connectionSet = 'li:has(#connection_pool_size) button:text-is("Set")';
  const poolSet = 'tr:has(#sel_packets_pool_size) button:text-is("Set")';
  const threadsSet = 'li:has(#sel_input_threads_count) button:text-is("Set")';
  await open('resource_limits', 'Resource Limits');
  const connectionLimit = await page.inputValue('#connection_pool_size');
  const poolSize = await page.inputValue('#sel_packets_pool_size');
  const threads = await page.inputValue('#sel_input_threads_count');
  const poolChoices = await page.$$eval('#sel_packets_pool_size option', (options) => options.map((o) => o.value));
  const threadChoices = await page.$$eval('#sel_input_threads_count option', (options) => options.map((o) => o.value));
  check(poolChoices.includes(poolSize), 'the stored packets pool size is among the choices');
  check(threadChoices.length >= 2, 'more than one input thread may be chosen');
  await screenshot('limits-stored');
  const otherConnectionLimit = String(Number(connectionLimit) - 100);
  // A larger pool: the live pool is not shrunk under the server.
  const otherPoolSize = poolChoices[poolChoices.indexOf(poolSize) + 1];
  check(otherPoolSize, 'a larger packets pool may be chosen');
  const otherThreads = threadChoices.find((value) => value !== threads);

  await page.fill('#connection_pool_size', otherConnectionLimit);
  await setLimit(connectionSet, 'set_connection_pool_size');
  check(await page.inputValue('#connection_pool_size') === otherConnectionLimit, 'the connection pool limit changed');
  await page.selectOption('#sel_packets_pool_size', otherPoolSize);
  await setLimit(poolSet, 'set_packets_pool_size');
  check(await page.inputValue('#sel_packets_pool_size') === otherPoolSize, 'the packets pool size changed');
  await page.selectOption('#sel_input_threads_count', otherThreads);
  await setLimit(threadsSet, 'set_num_input_threads');
  await open('resource_limits', 'Resource Limits');
  check(await page.inputValue('#connection_pool_size') === otherConnectionLimit, 'the connection pool limit is kept');
  check(await page.inputValue('#sel_packets_pool_size') === otherPoolSize, 'the packets pool size is kept');
  check(await page.inputValue('#sel_input_threads_count') === otherThreads, 'the input threads changed');
  await screenshot('limits-changed');

  await page.fill('#connection_pool_size', connectionLimit);
  await setLimit(connectionSet, 'set_connection_pool_size');
  await page.selectOption('#sel_packets_pool_size', poolSize);
  await setLimit(poolSet, 'set_packets_pool_size');
  await page.selectOption('#sel_input_threads_count', threads);
  await setLimit(threadsSet, 'set_num_input_threads');
  await open('resource_limits', 'Resource Limits');
  check(await page.inputValue('#connection_pool_size') === connectionLimit, 'the connection pool limit is back');
  check(await page.inputValue('#sel_packets_pool_size') === poolSize, 'the packets pool size is back');
  check(await page.inputValue('#sel_input_threads_count') === threads, 'the input threads are back');

  // The certificate and key: the certificate is shown again, the key never.
  await open('server_authentication', 'Server Authentication');
  check(!(await page.isChecked('#has_certificate')) && !(await page.isChecked('#has_key')), 'no pair is stored');
  check(!(await page.isEnabled('#certificate')) && !(await page.isEnabled('#priv_key')), 'the areas are disabled');
  await page.check('#has_certificate');
  await page.check('#has_key');
  check(await page.isEnabled('#certificate') && await page.isEnabled('#priv_key'), 'checking enables the areas');
  await page.fill('#certificate', certificate);
  await page.fill('#priv_key', key);
  await screenshot('pair-pasted');
  await apply('input[value=Submit]');
  await open('server_authentication', 'Server Authentication');
  check(await page.isChecked('#has_certificate') && await page.isChecked('#has_key'), 'both boxes are checked');
  check((await page.inputValue('#certificate')).trim() === certificate.trim(), 'the certificate is shown');
  check(await page.inputValue('#priv_key') === '', 'the key area is empty');
  const keyLines = key.split('\n').filter((line) => line && !line.startsWith('-----'));
  const html = await page.content();
  check(!keyLines.some((line) => html.includes(line)), 'no line of the key is in the page');
  check((await bodyText()).includes('A private key is stored'), 'the page says a key is stored');
  await screenshot('pair-stored');
  await page.uncheck('#has_certificate');
  await page.uncheck('#has_key');
  check(!(await page.isEnabled('#certificate')) && !(await page.isEnabled('#priv_key')), 'unchecking disables them');
  await apply('input[value=Submit]');
  await open('server_authentication', 'Server Authentication');
  check(!(await page.isChecked('#has_certificate')) && !(await page.isChecked('#has_key')), 'the pair is switched off');
  check(await page.inputValue('#certificate') === '', 'no certificate is shown');
  check(!(await bodyText()).includes('A private key is stored'), 'no key is stored');
  await screenshot('pair-removed');

  // Backup and restore: the downloaded settings put a later change back.
  await open('backup_settings', 'Backup Settings');
  await screenshot('backup');
  // The settings hold secrets: they are saved as a file, never shown.
  const [plain] = await Promise.all([page.waitForEvent('download'), page.click('#download_xml')]);
  check(plain.suggestedFilename() === 'server_parameters.xml', 'the settings are saved as a file');
  const saved = fs.readFileSync(await plain.path()).toString('utf8');
  check(saved.includes('vuz:ServerParameters'), 'the settings document is delivered');
  await open('backup_settings', 'Backup Settings');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download_gz')]);
  const packed = fs.readFileSync(await download.path());
  check(zlib.gunzipSync(packed).toString('utf8') === saved, 'the compressed settings are the same document');

  await open('configure_logging', 'Configure Logging');
  await page.fill('#msgnum', otherMessages);
  await apply('input[value=Apply]');
  await open('configure_logging', 'Configure Logging');
  check(await page.inputValue('#msgnum') === otherMessages, 'the number of messages changed before the restore');

  await open('backup_settings', 'Backup Settings');
  await page.setInputFiles('input[name=file]', { name: 'ServerParameters.xml', mimeType: 'text/xml',
                                                 buffer: Buffer.from(saved, 'utf8') });
  await page.click('input[value=Upload]');
  await waitForTitle('Parameters Saved');
  check((await page.textContent('h1')) === 'Parameters Saved', 'the restore is confirmed');
  await screenshot('restored');
  await waitForTitle('Server Administration');
  await open('configure_logging', 'Configure Logging');
  check(await page.inputValue('#msgnum') === messages, 'the restore put the number of messages back');
  check(await page.inputValue('#sel_severity') === severity, 'and kept the severity');
  await screenshot('logging-restored');
}
