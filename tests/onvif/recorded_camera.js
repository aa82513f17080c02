// The npm onvif client for one device path of the server, writing every SOAP answer it
// receives to a folder as [<prefix>-]<number>-<step>.xml (cam.step, letters and digits kept)
// and keeping the HTTP status of the last answer in cam.lastStatus.

'use strict';

const fs = require('fs');
const path = require('path');
const { Cam } = require('onvif');

function recordedCamera({ host, port, devicePath, user, password, outFolder, prefix }) {
	const cam = new Cam({
		hostname: host,
		port: Number(port),
		path: devicePath,
		username: user,
		password: password,
		autoconnect: false,
		preserveAddress: true,
		// A sanitizer build on a busy machine may take many seconds to answer a request; the
		// test around the client bounds the whole run.
		timeout: 60000
	});
	let answers = 0;
	cam.on('rawResponse', (xml, status) => {
		answers += 1;
		const step = String(cam.step).replace(/[^A-Za-z0-9]/g, '_');
		const name = `${prefix ? `${prefix}-` : ''}${String(answers).padStart(2, '0')}-${step}.xml`;
		fs.writeFileSync(path.join(outFolder, name), xml);
		cam.lastStatus = status;
	});
	return cam;
}

module.exports = { recordedCamera };
