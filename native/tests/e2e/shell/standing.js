// Polls a command as the pages poll theirs, and reports what each call answered.
(async function () {
  const host = window.__HOST__;
  const results = {};
  const poll = async (n) => {
    const answers = [];
    for (let i = 0; i < n; i++) answers.push((await host.core.invoke('poll'))[0]);
    return answers;
  };
  const told = (name) => new Promise((resolve) => { host.event.listen(name, () => resolve()); });
  try {
    // Native code tells the bridge at the first call what the next ones answer.
    results.standing = await poll(20);
    // Withdrawn (told before the event): the next call goes to native code, which tells again.
    let withdrawn = told('withdrawn');
    await host.core.invoke('withdraw');
    await withdrawn;
    results.afterWithdrawal = await poll(3);
    // With no time to stand, the answer is never used.
    withdrawn = told('withdrawn');
    await host.core.invoke('withdraw', { refresh: 0 });
    await withdrawn;
    results.noRefresh = await poll(3);
    // An answer replaced by native code is what the next call gets.
    withdrawn = told('withdrawn');
    await host.core.invoke('withdraw', { refresh: 60000, answer: '["changed"]' });
    await withdrawn;
    results.replaced = await poll(2);
    results.other = await host.core.invoke('other');
  } catch (error) {
    results.error = String(error);
  }
  const image = new Image();
  image.src = 'tessaline-local://localhost/report?' + encodeURIComponent(JSON.stringify(results));
})();
