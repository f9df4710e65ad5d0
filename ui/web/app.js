// Copyright the qxr authors.
// The agents page: reads the question from the address, asks the hub's
// agents endpoint, and shows the answer. Every value from the hub is put in
// the page as text (textContent), never as markup. The token, where the hub
// wants one, lives only in this tab's session storage.
'use strict';

(function () {
  const kTokenKey = 'qxr.token';
  const kEndpoint = '../v1/agents';

  const $ = (id) => document.getElementById(id);
  const form = $('ask');
  const tokenForm = $('token-form');
  const results = $('results');
  let pending = null;  // the AbortController of the question being answered

  // Names typed in a field: separated by blanks or commas.
  function Words(text) {
    return text.split(/[\s,]+/).filter((w) => w !== '');
  }

  // The question in an address's query: {mode, systems, node, types}, or
  // null when it asks nothing.
  function QuestionOf(search) {
    const params = new URLSearchParams(search);
    const systems = params.getAll('system').filter((s) => s !== '');
    const node = params.get('node') || '';
    const types = params.getAll('type').filter((t) => t !== '');
    if (systems.length > 0) return {mode: 'system', systems, node: '', types: []};
    if (node !== '' || types.length > 0) return {mode: 'node', systems: [], node, types};
    return null;
  }

  function QueryOf(q) {
    const params = new URLSearchParams();
    if (q.mode === 'system') {
      for (const s of q.systems) params.append('system', s);
    } else {
      params.append('node', q.node);
      for (const t of q.types) params.append('type', t);
    }
    return '?' + params.toString();
  }

  function ShowMode(mode) {
    $('fields-system').hidden = mode !== 'system';
    $('fields-node').hidden = mode !== 'node';
  }

  function FillForm(q) {
    const mode = q ? q.mode : 'system';
    for (const radio of form.elements.mode) radio.checked = radio.value === mode;
    ShowMode(mode);
    $('systems').value = q ? q.systems.join(' ') : '';
    $('node').value = q ? q.node : '';
    $('types').value = q ? q.types.join(' ') : '';
  }

  // The question the form holds, or null with the reason shown.
  function QuestionFromForm() {
    const mode = form.elements.mode.value;
    const problem = $('form-problem');
    problem.textContent = '';
    if (mode === 'system') {
      const systems = Words($('systems').value);
      if (systems.length === 0) {
        problem.textContent = 'Name at least one managed system.';
        $('systems').focus();
        return null;
      }
      return {mode, systems, node: '', types: []};
    }
    const node = $('node').value.trim();
    const types = Words($('types').value);
    if (node === '') {
      problem.textContent = 'Name the node.';
      $('node').focus();
      return null;
    }
    if (types.length === 0) {
      problem.textContent = 'Name at least one agent type.';
      $('types').focus();
      return null;
    }
    return {mode, systems: [], node, types};
  }

  function SetState(text, busy) {
    $('state').textContent = text;
    results.setAttribute('aria-busy', busy ? 'true' : 'false');
    results.classList.toggle('busy', busy);
  }

  // The command's sentences, the first being its message, and its key.
  function ShowMessage(sentences, key) {
    const text = $('message-text');
    text.textContent = sentences[0];
    const more = $('message-more');
    more.replaceChildren(...sentences.slice(1).map((line) => {
      const p = document.createElement('p');
      p.textContent = line;
      return p;
    }));
    $('message-key').textContent = key || '';
    $('message-key').parentElement.hidden = !key;
    $('message').hidden = false;
  }

  function ClearAnswer() {
    $('message').hidden = true;
    $('agents').hidden = true;
    $('rows').replaceChildren();
    $('counts').textContent = '';
  }

  function Cell(text, label) {
    const td = document.createElement('td');
    td.textContent = text;
    td.dataset.label = label;
    return td;
  }

  // One agent's row, and the row of its configuration shown on demand.
  function AgentRows(agent, index) {
    const row = document.createElement('tr');
    row.append(Cell(agent.managedSystem, 'Managed system'), Cell(agent.productCode, 'Product code'),
               Cell(agent.version, 'Version'));
    const online = Cell(agent.online ? '\u2713 Online' : '\u2717 Offline', 'Online');
    online.className = agent.online ? 'online' : 'offline';
    row.append(online);

    const config = Cell('', 'Configuration');
    const lines = Array.isArray(agent.configuration) ? agent.configuration : [];
    const rows = [row];
    if (lines.length === 0) {
      config.textContent = 'none';
      config.classList.add('none');
    } else {
      const detail = document.createElement('tr');
      detail.className = 'config';
      detail.id = 'config-' + index;
      detail.hidden = true;
      const td = document.createElement('td');
      td.colSpan = 5;
      const list = document.createElement('ul');
      list.setAttribute('aria-label', 'Configuration of ' + agent.managedSystem);
      for (const item of lines) {
        const li = document.createElement('li');
        const name = document.createElement('span');
        name.className = 'name';
        name.textContent = item.name;
        const value = document.createElement('span');
        value.className = 'value';
        value.textContent = item.value;
        li.append(name, '=', value);
        list.append(li);
      }
      td.append(list);
      detail.append(td);

      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'toggle';
      button.setAttribute('aria-expanded', 'false');
      button.setAttribute('aria-controls', detail.id);
      const count = lines.length === 1 ? '1 line' : lines.length + ' lines';
      const label = (shown) => (shown ? 'Hide' : 'Show') + ' configuration (' + count + ')';
      button.textContent = label(false);
      button.addEventListener('click', () => {
        const shown = detail.hidden;
        detail.hidden = !shown;
        button.setAttribute('aria-expanded', shown ? 'true' : 'false');
        button.textContent = label(shown);
      });
      config.append(button);
      rows.push(detail);
    }
    row.append(config);
    return rows;
  }

  function ShowAgents(agents) {
    if (!Array.isArray(agents) || agents.length === 0) return;
    const body = $('rows');
    agents.forEach((agent, i) => body.append(...AgentRows(agent, i)));
    const on = agents.filter((a) => a.online).length;
    const shown = agents.length === 1 ? '1 agent shown' : agents.length + ' agents shown';
    $('counts').textContent = shown + ': ' + on + ' online, ' + (agents.length - on) + ' offline';
    $('agents').hidden = false;
  }

  function AskForToken(problem) {
    $('token-problem').textContent = problem;
    tokenForm.hidden = false;
    $('token').value = '';
    $('token').focus();
  }

  // What a refusal of the token reads as.
  function Refusal(status) {
    return status === 401 ? 'The hub refused this token (HTTP 401).'
                          : 'The token may not query this hub (HTTP 403).';
  }

  async function Ask(q) {
    if (pending) pending.abort();
    const controller = new AbortController();
    pending = controller;
    SetState('Asking the hub\u2026', true);
    const headers = {Accept: 'application/json, application/problem+json'};
    const token = sessionStorage.getItem(kTokenKey);
    if (token) headers.Authorization = 'Bearer ' + token;
    let status = 0;
    let body = null;
    try {
      const reply = await fetch(kEndpoint + QueryOf(q), {headers, signal: controller.signal,
                                                        cache: 'no-store'});
      status = reply.status;
      try {
        body = await reply.json();
      } catch (e) {
        body = null;
      }
    } catch (e) {
      if (controller.signal.aborted) return;  // a newer question took over
      ClearAnswer();
      SetState('', false);
      ShowMessage(['The hub did not answer: ' + e.message + '.'], '');
      pending = null;
      return;
    }
    if (pending !== controller) return;
    pending = null;
    ClearAnswer();
    if (status === 401 || status === 403) {
      sessionStorage.removeItem(kTokenKey);
      SetState('', false);
      AskForToken(token || status === 403 ? Refusal(status) : 'This hub wants a token.');
      return;
    }
    tokenForm.hidden = true;
    if (status === 200 && Array.isArray(body)) {
      ShowAgents(body);
      SetState(body.length === 0 ? 'No agents.' : '', false);
      return;
    }
    // A problem: the command's sentences and key, and what it found before.
    const problem = body && typeof body === 'object' ? body : {};
    ShowAgents(problem.agents);
    let sentences = Array.isArray(problem.sentences) ?
        problem.sentences.filter((line) => typeof line === 'string' && line !== '') : [];
    const first = problem.sentence || problem.title;
    if (sentences.length === 0 && first) sentences = [String(first)];
    if (sentences.length === 0 && status === 404) {
      sentences = ['This hub lists no agents: it serves statements only (it was started ' +
                   'with --run-workers 0).'];
    }
    if (sentences.length === 0) sentences = ['The hub answered HTTP ' + status + ' without saying why.'];
    ShowMessage(sentences, typeof problem.key === 'string' ? problem.key : '');
    SetState('', false);
  }

  function Apply(search) {
    const q = QuestionOf(search);
    FillForm(q);
    if (q) Ask(q);
  }

  form.addEventListener('change', (e) => {
    if (e.target.name === 'mode') ShowMode(e.target.value);
  });

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const q = QuestionFromForm();
    if (!q) return;
    const query = QueryOf(q);
    if (query !== location.search) history.pushState(null, '', query);
    Ask(q);
  });

  tokenForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const token = $('token').value.trim();
    if (token === '') {
      $('token-problem').textContent = 'Type the token.';
      return;
    }
    sessionStorage.setItem(kTokenKey, token);
    tokenForm.hidden = true;
    const q = QuestionOf(location.search) || QuestionFromForm();
    if (q) Ask(q);
  });

  window.addEventListener('popstate', () => Apply(location.search));
  Apply(location.search);
})();
